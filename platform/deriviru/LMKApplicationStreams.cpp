/*
 * Judges a stream by the evidence closest at hand first: the ids it gives, then its name, and only
 * when neither fits, the executables found by walking up its parent processes.
 */
#include "deriviru/LMKApplicationStreams.h"

#include "deriviru/LMKProcesses.h"
#include "deriviru/LMKPulseOperations.h"
#include "virirez/FNApplicationReference.h"

#include <QFileInfo>

namespace {

QString withoutDesktopSuffix(QString id)
{
    if (id.endsWith(QLatin1String(".desktop")))
        id.chop(8);
    return id;
}

} // namespace

namespace lmkstream {

QStringList applicationIDs(const lmkpulse::SinkInputInfo &stream)
{
    QStringList ids;
    for (const QString &id : {stream.applicationID,
                              stream.properties.value(QStringLiteral("pipewire.access.portal.app_id")).toString()})
        if (!id.isEmpty())
            ids << withoutDesktopSuffix(id);
    return ids;
}

QStringList programs(const lmkpulse::SinkInputInfo &stream)
{
    QStringList found;
    if (!stream.applicationID.isEmpty())
        return found;
    // The walk stops at pid 1 or below, so a stream with pid 0 yields nothing, and after 32
    // processes, so a loop among parents cannot hang it. A process whose executable is unknown is
    // skipped, and its parents are still tried.
    for (qint64 p = stream.pid, depth = 0; p > 1 && depth < 32; p = lmkprocess::parent(p), ++depth) {
        const QString program = lmkprocess::executable(p);
        if (!program.isEmpty())
            found << program;
    }
    return found;
}

bool sameName(const QString &a, const QString &b)
{
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace lmkstream

bool LMKApplicationMatchesStream(const FNApplicationReference &application, const lmkpulse::SinkInputInfo &stream)
{
    const QString id = withoutDesktopSuffix(application.bundleID());
    for (const QString &given : lmkstream::applicationIDs(stream))
        if (lmkstream::sameName(given, id))
            return true;
    if (lmkstream::sameName(stream.applicationName, application.displayName()))
        return true;
    if (application.executablePath().isEmpty())
        return false;
    // Resolving symbolic links lets a linked path equal the canonical ones from programs(). The
    // result is empty when the file no longer exists, which then counts as no match.
    const QString program = QFileInfo(application.executablePath()).canonicalFilePath();
    return !program.isEmpty() && lmkstream::programs(stream).contains(program);
}
