/*
 * Turns launch at login on and off by writing or deleting one desktop entry. The object holds only
 * the strings given at construction: isEnabled reads the file anew, so a change made by another
 * program counts. setEnabled escapes the name and the program, writes the entry through a
 * QSaveFile and reports a failure as a POSIX error built from errno.
 */
#include "virirez/FNLoginItem.h"

#include "virirez/FNDesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cerrno>

namespace {

/// Exec's quoting of one argument: in double quotes, with '"', '`', '$' and '\\' escaped; then
/// the file's string escape doubles every backslash once more.
QString quotedExecArgument(const QString &argument)
{
    // Example: /opt/a$b becomes /opt/a\$b in the loop, then /opt/a\\$b by the doubling. The
    // doubling must come after the loop, so that it also covers the backslashes the loop added.
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    // A literal percent sign is written twice: a single one starts a field code.
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

/// A value of one line: newlines and tabs as the format's escapes.
QString escapedValue(QString value)
{
    // Backslashes go first: done later, this would double the ones the next three replacements put
    // in.
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    value.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    value.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return value;
}

Error fileError(const QString &description)
{
    // EIO stands in when errno is zero, so that a failure never carries the code for success.
    return Error::posix(errno ? errno : EIO, description);
}

} // namespace

FNLoginItem::FNLoginItem(QString desktopId, QString name, QString program)
    : m_desktopId(std::move(desktopId)), m_name(std::move(name)), m_program(std::move(program))
{
}

QString FNLoginItem::autostartFolder()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base folder must be absolute: the XDG base-directory rules ignore a relative one.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString FNLoginItem::path() const
{
    return autostartFolder() + QLatin1Char('/') + m_desktopId + QStringLiteral(".desktop");
}

bool FNLoginItem::isEnabled() const
{
    const auto entry = FNDesktopEntry::read(path());
    return entry && !entry->hidden && entry->type == QLatin1String("Application");
}

ErrorOr FNLoginItem::setEnabled(bool enabled)
{
    // Clears what an earlier call left in errno, since fileError reads it.
    errno = 0;
    if (!enabled) {
        QFile file(path());
        if (file.exists() && !file.remove())
            return fileError(QStringLiteral("The login item could not be removed: %1").arg(file.errorString()));
        return std::nullopt;
    }
    if (!QDir().mkpath(autostartFolder()))
        return fileError(QStringLiteral("The folder %1 could not be made").arg(autostartFolder()));
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly))
        return fileError(QStringLiteral("The login item could not be written: %1").arg(file.errorString()));
    // All three values go in with one arg call, which does not look for markers in the inserted
    // text: a name that holds %2 stays as it is.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Exec=%2\n"
                                        "Icon=%3\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(escapedValue(m_name), quotedExecArgument(m_program), m_desktopId);
    file.write(text.toUtf8());
    // commit also fails when an earlier write did, which is why the result of write is not looked
    // at. An existing entry is replaced only here.
    if (!file.commit())
        return fileError(QStringLiteral("The login item could not be written: %1").arg(file.errorString()));
    return std::nullopt;
}
