// Load error texts of audio units.

#include "UnitInfo/KSAUErrors.h"

#include "Catalogue/KSAUDescriptor.h"

#include <QFile>
#include <QHash>

namespace {

/// A value of an os-release line: quoted (with backslash escapes) or bare.
QString osReleaseValue(const QByteArray &raw)
{
    const QString value = QString::fromUtf8(raw.trimmed());
    // Quotes are removed only when the same kind stands at both ends; otherwise the text is
    // returned as it is. The length check keeps a lone quote from counting as both ends.
    if (value.size() < 2 || (value.front() != QLatin1Char('"') && value.front() != QLatin1Char('\''))
        || value.back() != value.front())
        return value;
    QString out;
    const QString inner = value.mid(1, value.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        // Skips the backslash and takes the next character literally, so a\"b becomes a"b. A
        // backslash at the very end has nothing to escape and is kept.
        if (inner.at(i) == QLatin1Char('\\') && i + 1 < inner.size())
            ++i;
        out.append(inner.at(i));
    }
    return out;
}

} // namespace

// Some codes share a title, such as disabled and too slow; KSAUErrorMessage() tells them apart.
// Codes not listed get the general title.
QString KSAUErrorTitle(qint32 code)
{
    switch (code) {
    case 0:
        return {};
    case KSAUErrorUpdateMayBeRequired:
        return QStringLiteral("Plugin Disabled - Update May Be Required");
    case KSAUErrorUpdateRequired:
        return QStringLiteral("Plugin Disabled - Update Required");
    case KSAUErrorDisabled:
    case KSAUErrorTooSlow:
        return QStringLiteral("Audio Unit Disabled");
    default:
        return QStringLiteral("Audio Unit Error");
    }
}

QString KSAUErrorMessage(qint32 code, const QString &unitName)
{
    switch (code) {
    case 0:
        return {};
    case KSAUErrorNotFound:
        return QStringLiteral("The Audio Unit component for \"%1\" could not be found.").arg(unitName);
    case KSAUErrorCouldNotOpen:
        return QStringLiteral("The Audio Unit component for \"%1\" could not be opened.").arg(unitName);
    case KSAUErrorUpdateMayBeRequired:
        // Passing both texts in one arg() call fills the places in a single pass, so a "%2" within
        // the unit's name is not taken for the system version.
        return QStringLiteral("Due to changes made by Apple, an update may be required for \"%1\" to work on MacOS %2.\n\n"
                              "You can attempt to re-enable the plugin by toggling it on manually. If this does not "
                              "work, please check with the plugin developer for updates.")
            .arg(unitName, KSAUOperatingSystemVersionText());
    case KSAUErrorUpdateRequired:
        return QStringLiteral("Due to changes made by Apple, an update appears to be required for \"%1\" to work on MacOS "
                              "%2.\n\nPlease check with the plugin developer for updates.")
            .arg(unitName, KSAUOperatingSystemVersionText());
    case KSAUErrorDisabled:
        return QStringLiteral("The Audio Unit component for \"%1\" has been disabled to prevent further Audio Unit hosting "
                              "instability.")
            .arg(unitName);
    case KSAUErrorTooSlow:
        return QStringLiteral("The Audio Unit component for \"%1\" has been disabled because it could not keep up with "
                              "real-time audio.")
            .arg(unitName);
    case KSAUErrorTookTooLong:
        return QStringLiteral("The Audio Unit component for \"%1\" took too long to load.").arg(unitName);
    case KSAUErrorNotValidated:
        return QStringLiteral("The Audio Unit component for \"%1\" could not be validated.").arg(unitName);
    default:
        // Codes without a text of their own are shown as numbers: -50 reads "(Error code: -50)".
        return QStringLiteral("An error occurred while trying to load \"%1\", (Error code: %2).\n\nIf the problem "
                              "persists, please contact the plugin developer")
            .arg(unitName)
            .arg(code);
    }
}

QString KSAUOperatingSystemVersionFromOSRelease(const QByteArray &osRelease)
{
    QHash<QString, QString> fields;
    for (const QByteArray &line : osRelease.split('\n')) {
        // Only the first "=" separates key and value, so a value may contain more of them.
        const qsizetype equals = line.indexOf('=');
        // Drops lines without "=", lines with nothing before it, and comments, even indented ones.
        if (equals <= 0 || line.trimmed().startsWith('#'))
            continue;
        // A key that occurs twice keeps its last value.
        fields.insert(QString::fromUtf8(line.left(equals).trimmed()), osReleaseValue(line.mid(equals + 1)));
    }
    const QString pretty = fields.value(QStringLiteral("PRETTY_NAME"));
    if (!pretty.isEmpty())
        return pretty;
    const QString name = fields.value(QStringLiteral("NAME"));
    const QString version = fields.value(QStringLiteral("VERSION_ID"));
    // One of the two is enough: trimming removes the space that join() leaves beside an empty
    // part, so NAME=Foo without a version gives "Foo".
    if (!name.isEmpty() || !version.isEmpty())
        return QStringList{name, version}.join(QLatin1Char(' ')).trimmed();
    return QStringLiteral("0.0.0");
}

QString KSAUOperatingSystemVersionText()
{
    // Runs on the first call only, and C++ makes this initialisation thread-safe. A system updated
    // while the process runs keeps its old text here.
    static const QString text = [] {
        for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
            QFile file(QString::fromLatin1(path));
            // The first file that opens decides: if it names no system the result is "0.0.0", and
            // the second path is not tried. At most 64 KiB are read.
            if (file.open(QIODevice::ReadOnly))
                return KSAUOperatingSystemVersionFromOSRelease(file.read(64 * 1024));
        }
        return QStringLiteral("0.0.0");
    }();
    return text;
}
