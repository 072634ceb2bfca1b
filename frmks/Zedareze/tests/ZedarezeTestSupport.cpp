// Helpers of the catalogue's tests.

#include "ZedarezeTestSupport.h"

#include "audiocomponent/AudioComponentCodes.h"
#include "foundation/KeyedArchiver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QThread>

namespace zedareze::test {

PrivateHome::PrivateHome()
{
    // The variables belong to the whole process, so create this before any code that reads and
    // keeps these paths.
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/.config")));
    QDir(m_dir.path()).mkpath(QStringLiteral(".config"));
}

QString fixtureBundles()
{
    // SCANNER_FIXTURES has to be a string literal defined by the build, since QStringLiteral takes
    // nothing else.
    return QStringLiteral(SCANNER_FIXTURES);
}

void useLV2Path(const QString &folder)
{
    qputenv("LV2_PATH", QFile::encodeName(folder));
}

bool copyFolder(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    // Hidden entries are included, and a folder is visited before its contents, so it exists by
    // the time its files are copied.
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // `from` must have no trailing slash, as the slash between `to` and the rest comes from
        // the path: with from /a/b, /a/b/c/d gives /c/d.
        const QString target = to + path.mid(from.size());
        // QFile::copy does not overwrite, so a file already at the target makes the copy fail; a
        // folder already there is fine.
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(path, target))
            return false;
    }
    return true;
}

QString uidOfPlugin(const QString &uri)
{
    // Zero fields match any component, so the loop walks the whole registry.
    const AudioComponentDescription any{};
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        QString found;
        AudioComponentDescription d;
        if (AudioComponentCopyPluginURI(c, &found) == noErr && found == uri && AudioComponentGetDescription(c, &d) == noErr)
            return audiocomponent::componentIdentifier(d);
    }
    // An empty string means that no component has this URI.
    return {};
}

QString writeScript(const QTemporaryDir &dir, const QString &name, const QString &body)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\n" + body.toUtf8() + "\n");
    file.close();
    // Done after closing: the script needs the execute bit, and Linux refuses to run a file that
    // is still open for writing.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QString fakeScanner(const QTemporaryDir &dir, const QVariant &root, double delaySeconds)
{
    // Counts across the process, so several scanners in one folder keep separate files.
    static int count = 0;
    const QString archive = dir.filePath(QStringLiteral("scan%1.archive").arg(++count));
    QFile file(archive);
    file.open(QIODevice::WriteOnly);
    file.write(KeyedArchiver::archivedDataWithRootObject(root));
    file.close();
    QString body;
    if (delaySeconds > 0)
        body += QStringLiteral("sleep %1\n").arg(delaySeconds);
    // With exec, cat takes the shell's place, so the process the caller started is the one that
    // writes. The quotes allow spaces in the path, but not a single quote.
    body += QStringLiteral("exec cat '%1'").arg(archive);
    return writeScript(dir, QStringLiteral("scanner%1").arg(count), body);
}

QVariantMap entry(const QString &uid, const QString &vendor, const QString &name, bool isV3)
{
    QVariantMap info{{QStringLiteral("uid"), uid}, {QStringLiteral("isV3"), isV3}};
    // An empty vendor or name leaves its key out, so the entry looks like one that never had it.
    if (!vendor.isEmpty())
        info.insert(QStringLiteral("vendor"), vendor);
    if (!name.isEmpty())
        info.insert(QStringLiteral("name"), name);
    return info;
}

bool waitFor(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!predicate()) {
        // Checked after the predicate, which therefore runs at least once even with a timeout of
        // zero.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Keeps the loop from taking a whole core when no events are pending.
        QThread::msleep(5);
    }
    return true;
}

QStringList uids(const KSAUDescriptorList &units)
{
    QStringList out;
    for (const KSAUDescriptorPtr &d : units)
        out.append(d->uid());
    return out;
}

} // namespace zedareze::test
