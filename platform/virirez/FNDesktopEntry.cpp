/*
 * Finds, parses and looks up .desktop files. FNForEachDesktopEntryFile walks the data folders by
 * precedence and passes each id once to a visitor; both lookups are such visitors and stop the
 * walk by returning true. FNDesktopEntry::read turns one file into an entry, whose Exec line is
 * interpreted only when execArguments or executablePath is called. No results are cached, so each
 * lookup goes back to the disk.
 */
#include "virirez/FNDesktopEntry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QStandardPaths>

#include <functional>

namespace {

const QString kSuffix = QStringLiteral(".desktop");

QString withoutSuffix(QString id)
{
    if (id.endsWith(kSuffix))
        id.chop(kSuffix.size());
    return id;
}

// The file format's escapes in string values: \s \n \t \r \\.
QString unescapeValue(const QString &raw)
{
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (raw[i] != QLatin1Char('\\') || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const QChar next = raw[++i];
        switch (next.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        // Unknown escapes keep their backslash. Exec relies on this: \" passes through here intact
        // and is resolved by execArguments.
        default: out += QLatin1Char('\\'); out += next; break;
        }
    }
    return out;
}

// Name[xx_YY], Name[xx], Name: the most specific one the file has for the current language.
QStringList localeSuffixes()
{
    const QString name = QLocale().name(); // "de_DE", or "C"
    QStringList suffixes;
    // "de_DE" yields "de_DE" and "de"; "C" yields nothing, which leaves the plain Name in use.
    if (name != QLatin1String("C")) {
        suffixes << name;
        const qsizetype underscore = name.indexOf(QLatin1Char('_'));
        if (underscore > 0)
            suffixes << name.left(underscore);
    }
    return suffixes;
}

QString applicationsFolder(const QString &dataDir)
{
    return QDir::cleanPath(dataDir + QStringLiteral("/applications"));
}

} // namespace

void FNForEachDesktopEntryFile(const std::function<bool(const QString &path, const QString &id)> &visit)
{
    QSet<QString> seen;
    for (const QString &dir : FNXDGDataDirs()) {
        const QString root = applicationsFolder(dir);
        QDirIterator it(root, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString relative = QDir(root).relativeFilePath(path);
            // A file at kde/foo.desktop below the root gets the id "kde-foo".
            const QString id = withoutSuffix(relative.replace(QLatin1Char('/'), QLatin1Char('-')));
            if (seen.contains(id))
                continue;
            // Recorded before the visit and whatever its answer, so a hidden or unreadable file
            // still masks files with the same id in later folders.
            seen.insert(id);
            if (visit(path, id))
                return;
        }
    }
}

QString FNXDGDataHome()
{
    // A relative value is ignored just like an unset one.
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return QDir::cleanPath(home);
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.local/share"));
}

QStringList FNXDGDataDirs()
{
    QStringList dirs{FNXDGDataHome()};
    QString list = qEnvironmentVariable("XDG_DATA_DIRS");
    if (list.isEmpty())
        list = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString &dir : list.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // Relative entries are invalid and ignored.
        const QString clean = QDir::cleanPath(dir);
        // Checked on the cleaned path, so "/usr/share/" and "/usr/share" count once and the
        // earlier position wins.
        if (QDir::isAbsolutePath(clean) && !dirs.contains(clean))
            dirs << clean;
    }
    return dirs;
}

std::optional<FNDesktopEntry> FNDesktopEntry::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    FNDesktopEntry entry;
    entry.path = QFileInfo(path).absoluteFilePath();
    entry.id = FNDesktopEntryIDForPath(path);
    bool inGroup = false;
    bool sawGroup = false;
    QHash<QString, QString> values;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as [Desktop Action new], switch this off again, so their Name and
            // Exec cannot stand in for the main ones.
            inGroup = line == QLatin1String("[Desktop Entry]");
            sawGroup |= inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        // Only the first "=" separates: "Exec=env A=1 app" has the value "env A=1 app". A line
        // without a key is skipped.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        // The first of duplicate keys wins. Trimming comes before unescaping, so a space written
        // as \s at either end survives.
        if (!values.contains(key))
            values.insert(key, unescapeValue(line.mid(equals + 1).trimmed()));
    }
    if (!sawGroup)
        return std::nullopt;
    entry.name = values.value(QStringLiteral("Name"));
    // Goes from specific to general; an empty translation is passed over and the next suffix is
    // tried.
    for (const QString &suffix : localeSuffixes()) {
        const QString localised = values.value(QStringLiteral("Name[%1]").arg(suffix));
        if (!localised.isEmpty()) {
            entry.name = localised;
            break;
        }
    }
    entry.exec = values.value(QStringLiteral("Exec"));
    entry.icon = values.value(QStringLiteral("Icon"));
    entry.type = values.value(QStringLiteral("Type"));
    entry.hidden = values.value(QStringLiteral("Hidden")) == QLatin1String("true");
    entry.noDisplay = values.value(QStringLiteral("NoDisplay")) == QLatin1String("true");
    return entry;
}

QStringList FNDesktopEntry::execArguments() const
{
    QStringList arguments;
    QString current;
    bool inQuotes = false;
    // Tells an empty quoted argument from no argument at all. The line app --title="My App" %U ""
    // gives "app", "--title=My App" and an empty string, while %U leaves nothing behind.
    bool hasToken = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (inQuotes) {
            // Inside quotes a backslash makes the next character literal, so \" does not close the
            // quotes; outside them it is an ordinary character.
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == QLatin1Char('%') && i + 1 < exec.size() && exec[i + 1] == QLatin1Char('%')) {
                // The desktop expands the literal percent sign before it splits the line.
                current += exec[++i];
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            inQuotes = true;
            hasToken = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (hasToken)
                arguments << current;
            current.clear();
            // The code letter is consumed with its percent sign, but text around it stays:
            // "--file=%f" becomes "--file=". A percent sign ending the line is taken literally.
            hasToken = false;
        } else if (c == QLatin1Char('%') && i + 1 < exec.size()) {
            const QChar code = exec[++i];
            if (code == QLatin1Char('%')) {
                current += code;
                hasToken = true;
            }
            // Other field codes (%f %u %i %c %k ...) stand for launch-time values: dropped.
        } else {
            current += c;
            hasToken = true;
        }
    }
    // The last argument has no blank after it to end it, so it is added here, even if its quotes
    // were never closed.
    if (hasToken)
        arguments << current;
    return arguments;
}

QString FNDesktopEntry::executablePath() const
{
    const QStringList arguments = execArguments();
    if (arguments.isEmpty())
        return {};
    const QString program = arguments.first();
    // A program with a slash is not searched for in PATH, and a relative one gives an empty
    // result, as it would depend on the working directory.
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo info(program);
        return info.isAbsolute() && info.isExecutable() && info.isFile() ? info.absoluteFilePath() : QString();
    }
    return QStandardPaths::findExecutable(program);
}

QString FNDesktopEntryIDForPath(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (const QString &dir : FNXDGDataDirs()) {
        // The trailing slash keeps a sibling such as "applications-old" from matching as a prefix.
        const QString root = applicationsFolder(dir) + QLatin1Char('/');
        if (absolute.startsWith(root)) {
            QString relative = absolute.mid(root.size());
            return withoutSuffix(relative.replace(QLatin1Char('/'), QLatin1Char('-')));
        }
    }
    return withoutSuffix(QFileInfo(path).fileName());
}

std::optional<FNDesktopEntry> FNDesktopEntryForID(const QString &id)
{
    const QString wanted = withoutSuffix(id);
    if (wanted.isEmpty())
        return std::nullopt;
    std::optional<FNDesktopEntry> found;
    FNForEachDesktopEntryFile([&](const QString &path, const QString &entryID) {
        if (entryID != wanted)
            return false;
        // The first match ends the walk even if reading it fails, so no file of lower precedence
        // takes its place.
        found = FNDesktopEntry::read(path);
        return true;
    });
    // Tested after the walk: a hidden entry must end the search and not give way to a later
    // folder's file.
    if (found && found->hidden)
        return std::nullopt;
    return found;
}

std::optional<FNDesktopEntry> FNDesktopEntryForExecutable(const QString &executablePath)
{
    // Resolves symbolic links, as is done for each candidate below, so a link and its target
    // match. The result is empty when the file does not exist.
    const QString wanted = QFileInfo(executablePath).canonicalFilePath();
    if (wanted.isEmpty())
        return std::nullopt;
    std::optional<FNDesktopEntry> found;
    FNForEachDesktopEntryFile([&](const QString &path, const QString &) {
        std::optional<FNDesktopEntry> entry = FNDesktopEntry::read(path);
        // noDisplay is not tested, so applications left out of menus can still be found.
        if (!entry || entry->hidden || entry->type != QLatin1String("Application"))
            return false;
        const QString program = entry->executablePath();
        if (program.isEmpty() || QFileInfo(program).canonicalFilePath() != wanted)
            return false;
        found = std::move(entry);
        return true;
    });
    return found;
}
