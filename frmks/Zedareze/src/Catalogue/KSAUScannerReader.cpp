// Reading the installed components from the scanner program.

#include "Catalogue/KSAUScannerReader.h"

#include "Catalogue/KSAUDescriptor.h"
#include "Logging/KSAUDebugLogger.h"
#include "foundation/KeyedArchiver.h"
#include "foundation/PropertyListValues.h"
#include "virirez/FNLogError.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cmath>

namespace KSAUScannerReader {

namespace {

// Runs an external scanner process and turns its standard output into a list of component maps.
// scanComponentInfo() starts the process, waits for it under a time limit and a cancel flag, then
// passes the output through decodeScannerOutput() and normalizedScannedComponentInfo(). A failed
// step answers an empty optional, whereas an empty list is a successful scan without usable
// entries. timeoutMilliseconds() keeps Qt's waits bounded: 2.5 seconds become 2500, and zero,
// negative or non-finite values become 1, since Qt takes a negative timeout as no limit.
int timeoutMilliseconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 1;
    // The cap of one day is 86,400,000 ms, which fits an int, so the cast cannot overflow.
    return int(std::min(seconds * 1000.0, 24.0 * 3600 * 1000));
}

} // namespace

std::optional<QVariantList> scanComponentInfo(const QString &scannerPath, double timeoutSeconds, bool killRegistrar,
                                              const std::atomic<bool> &cancelled)
{
    if (cancelled.load())
        return std::nullopt;
    // Started before the launch, so the time spent starting the process counts against the same
    // limit.
    QElapsedTimer elapsed;
    elapsed.start();
    if (scannerPath.isEmpty() || !QFileInfo(scannerPath).isExecutable()) {
        KSAUDebugLog(QStringLiteral("ZedarezeScanner could not be found"));
        return std::nullopt;
    }

    QProcess scanner;
    // lilv warns on standard error about every odd bundle; none of it is for the catalogue.
    scanner.setStandardErrorFile(QProcess::nullDevice());
    scanner.setStandardInputFile(QProcess::nullDevice());
    scanner.start(scannerPath, killRegistrar ? QStringList{QStringLiteral("--kill-registrar")} : QStringList{});
    if (!scanner.waitForStarted(timeoutMilliseconds(timeoutSeconds))) {
        KSAUDebugLog(QStringLiteral("ZedarezeScanner failed to launch: %1").arg(scanner.errorString()));
        return std::nullopt;
    }
    scanner.closeWriteChannel();
    // Waited for in short steps, so that a process on its way out need not wait for a scan.
    bool finished = false;
    // A step lasts 100 ms at most and less near the end: with 0.03 seconds left it waits about 30
    // ms. Setting the cancel flag is therefore noticed within about a tenth of a second.
    while (!finished && !cancelled.load() && double(elapsed.elapsed()) / 1000.0 < timeoutSeconds)
        finished = scanner.waitForFinished(std::min(100, timeoutMilliseconds(timeoutSeconds - double(elapsed.elapsed()) / 1000.0)));
    // A scan that has already finished is still used, even if the flag was set meanwhile.
    if (!finished && cancelled.load()) {
        scanner.kill();
        // Waits without limit for the killed process to be gone, so that `scanner` is not
        // destroyed while its process still runs.
        scanner.waitForFinished(-1);
        return std::nullopt;
    }
    if (!finished) {
        // A scanner that hangs (a plugin folder on a dead network mount, say) must not hold the
        // catalogue for ever: it is killed, and the scan fails like any other.
        scanner.kill();
        scanner.waitForFinished(-1);
        const QString message = QStringLiteral("ZedarezeScanner took longer than %1 seconds and was stopped").arg(timeoutSeconds);
        KSAUDebugLog(message);
        FNLogError(message);
        return std::nullopt;
    }
    // This catches a crash only; a scanner that exits with a non-zero code still has its output
    // decoded.
    if (scanner.exitStatus() != QProcess::NormalExit) {
        KSAUDebugLog(QStringLiteral("ZedarezeScanner failed to launch: %1").arg(scanner.errorString()));
        return std::nullopt;
    }

    Error error;
    const std::optional<QVariantList> entries = decodeScannerOutput(scanner.readAllStandardOutput(), &error);
    if (!entries) {
        KSAUDebugLog(QStringLiteral("ZedarezeScanner returned invalid component info: %1").arg(error.debugDescription()));
        return std::nullopt;
    }
    const QVariantList normalized = normalizedScannedComponentInfo(*entries);
    KSAUDebugLog(QString::asprintf("Finished scan - total time %0.6f seconds", double(elapsed.nsecsElapsed()) / 1e9));
    return normalized;
}

std::optional<QVariantList> decodeScannerOutput(const QByteArray &archive, Error *error)
{
    const QSet<QString> allowed{NSArrayClassName, NSMutableArrayClassName, NSDictionaryClassName,
                                NSMutableDictionaryClassName, NSStringClassName, NSMutableStringClassName,
                                NSNumberClassName};
    const QVariant root = KeyedUnarchiver::unarchivedObjectOfClasses(allowed, archive, error);
    if (root.typeId() != QMetaType::QVariantList) {
        // An invalid root leaves `error` as the unarchiver left it. Only a readable root of
        // another type, a dictionary for instance, gets this message.
        if (error && root.isValid())
            *error = Error(NSCocoaErrorDomain, NSCoderReadCorruptError,
                           {{NSLocalizedDescriptionKey, QStringLiteral("the archive's root is not an array")}});
        return std::nullopt;
    }
    return root.toList();
}

// Builds new maps from the known keys, so other keys do not get through; order and duplicates are
// kept. For example {uid: "a", vendor: "", isV3: 1, x: 2} becomes {uid: "a", isV3: true}.
QVariantList normalizedScannedComponentInfo(const QVariantList &entries)
{
    const QString uidKey = QStringLiteral("uid");
    const QString vendorKey = QStringLiteral("vendor");
    const QString nameKey = QStringLiteral("name");
    const QString isV3Key = QStringLiteral("isV3");
    QVariantList out;
    for (const QVariant &entry : entries) {
        // A bare string is an entry of its own: "a" becomes {uid: "a"}.
        if (const std::optional<QString> uid = KSAUNonEmptyString(entry)) {
            out.append(QVariantMap{{uidKey, *uid}});
            continue;
        }
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap info = entry.toMap();
        const std::optional<QString> uid = KSAUNonEmptyString(info.value(uidKey));
        if (!uid)
            continue;
        QVariantMap normalized{{uidKey, *uid}};
        if (const std::optional<QString> vendor = KSAUNonEmptyString(info.value(vendorKey)))
            normalized.insert(vendorKey, *vendor);
        if (const std::optional<QString> name = KSAUNonEmptyString(info.value(nameKey)))
            normalized.insert(nameKey, *name);
        // Without a number the key is left out rather than set to false, so a reader can tell "not
        // stated" from "no".
        if (propertyListIsNumber(info.value(isV3Key)))
            normalized.insert(isV3Key, info.value(isV3Key).toBool());
        out.append(normalized);
    }
    return out;
}

} // namespace KSAUScannerReader
