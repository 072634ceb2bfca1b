// The scanner program, run as the catalogue runs it.

#include "audiocomponent/AudioComponent.h"
#include "audiocomponent/AudioComponentCodes.h"
#include "foundation/KeyedArchiver.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

namespace {

// The only classes decode lets through: plain lists, dictionaries, strings and numbers.
const QSet<QString> kPlainClasses{NSArrayClassName, NSDictionaryClassName, NSStringClassName, NSNumberClassName};

// Returns the scanner's raw output after a run with LV2_PATH set to lv2Path. A null lv2Path
// removes the variable, so the default plugin folders are searched; an empty but non-null string
// still sets it. The checks do not stop the caller, so after a failed run decode gets whatever was
// written.
QByteArray runScanner(const QString &lv2Path, const QStringList &arguments = {})
{
    QProcess scanner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (lv2Path.isNull())
        environment.remove(QStringLiteral("LV2_PATH"));
    else
        environment.insert(QStringLiteral("LV2_PATH"), lv2Path);
    scanner.setProcessEnvironment(environment);
    scanner.start(QStringLiteral(ZEDAREZE_SCANNER), arguments);
    // QProcess drains the pipe while it waits, so a large archive cannot block the scanner on a
    // full pipe.
    EXPECT_TRUE(scanner.waitForFinished(120000));
    EXPECT_EQ(scanner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(scanner.exitCode(), 0);
    return scanner.readAllStandardOutput();
}

// An empty scan still decodes to a list, so the type check tells it from an archive that could not
// be read. After a failure the caller goes on with an empty list.
QVariantList decode(const QByteArray &archive)
{
    Error error;
    const QVariant root = KeyedUnarchiver::unarchivedObjectOfClasses(kPlainClasses, archive, &error);
    EXPECT_EQ(root.typeId(), QMetaType::QVariantList) << error.debugDescription().toStdString();
    return root.toList();
}

// Gives the first entry whose uid ends with uidEnd, or an empty map, which no real entry can be.
QVariantMap entryNamed(const QVariantList &entries, const QString &uidEnd)
{
    for (const QVariant &entry : entries)
        if (entry.toMap().value(QStringLiteral("uid")).toString().endsWith(uidEnd))
            return entry.toMap();
    return {};
}

// Built with the same function the scanner uses, so the result can be compared with the uids in an
// archive.
QString uidOf(AudioComponent component)
{
    AudioComponentDescription d;
    EXPECT_EQ(AudioComponentGetDescription(component, &d), noErr);
    return audiocomponent::componentIdentifier(d);
}

TEST(ScannerTest, FixtureBundlesGiveTheNamePartsOfTheTable)
{
    const QVariantList entries = decode(runScanner(QStringLiteral(SCANNER_FIXTURES)));
    ASSERT_EQ(entries.size(), 4);
    // The table names plugins by URI, while an entry carries only the subtype code derived from
    // it, as the last part of its uid. The leading dot makes the match cover that whole part.
    const auto sub = [](const char *uri) {
        return QLatin1Char('.') + audiocomponent::fourCharCodeString(audiocomponent::subtypeCode(QString::fromLatin1(uri)));
    };
    struct Case
    {
        const char *uri;
        const char *vendor;
        const char *name;
    };
    const Case cases[] = {
        // Three parts: the middle one is lost.
        {"http://fixtures.zizarid.test/three-parts", "Alpha", "Gamma"},
        // No author, so no ":": no vendor, and the name without its spaces and tabs.
        {"http://fixtures.zizarid.test/blanks", "Unknown Vendor", "Spaced Out"},
        // No name at all.
        {"urn:zizarid:fixtures:nameless", "Unknown Vendor", "Unknown Unit"},
        {"http://fixtures.zizarid.test/aarch64", "Elsewhere", "Foreign"},
    };
    for (const Case &c : cases) {
        const QVariantMap entry = entryNamed(entries, sub(c.uri));
        ASSERT_FALSE(entry.isEmpty()) << c.uri;
        // Exactly uid, vendor, name and isV3; a key added to the scanner's entries has to be added
        // here too.
        EXPECT_EQ(entry.size(), 4);
        EXPECT_TRUE(entry.value(QStringLiteral("uid")).toString().startsWith(QLatin1String("aufx."))) << c.uri;
        EXPECT_EQ(entry.value(QStringLiteral("vendor")).toString(), QString::fromLatin1(c.vendor)) << c.uri;
        EXPECT_EQ(entry.value(QStringLiteral("name")).toString(), QString::fromLatin1(c.name)) << c.uri;
        // Compared as a QVariant, so a missing key fails here, where toBool() would read it as
        // false.
        EXPECT_EQ(entry.value(QStringLiteral("isV3")), QVariant(false)) << c.uri;
    }
}

// Having nothing to list is a success for the scanner: it writes an archive of an empty list and
// exits with 0.
TEST(ScannerTest, AnEmptyPathGivesAnEmptyArrayAndTheRegistrarSwitchIsAccepted)
{
    QTemporaryDir empty;
    const QByteArray archive = runScanner(empty.path());
    EXPECT_EQ(decode(archive), QVariantList());
    // An empty entry in the path is skipped like any folder without bundles.
    EXPECT_EQ(decode(runScanner(QStringLiteral("::") + empty.path() + QLatin1Char(':'))), QVariantList());
    // A relative folder is taken from the working folder (lilv itself cannot take one).
    const QString relative = QDir::current().relativeFilePath(QStringLiteral(SCANNER_FIXTURES));
    // Guards the case itself: with an absolute path the next check would prove nothing about
    // relative ones.
    ASSERT_FALSE(relative.startsWith(QLatin1Char('/')));
    EXPECT_EQ(decode(runScanner(relative)).size(), 4);
    // Compared byte for byte, so entry order and encoding must also be the same from one run to
    // the next. The reload asked for by the switch must change nothing, and unknown arguments are
    // ignored.
    EXPECT_EQ(runScanner(QStringLiteral(SCANNER_FIXTURES), {QStringLiteral("--kill-registrar")}),
              runScanner(QStringLiteral(SCANNER_FIXTURES), {QStringLiteral("--other"), QStringLiteral("x")}));
}

// Needs lv2ls, python3 and more than 300 installed plugins. lv2ls and this process's registry take
// LV2_PATH from the environment, while the scanner runs without it, so the sets match only if both
// ways lead to the same plugins.
TEST(ScannerTest, InstalledPluginsMatchLv2lsAndPythonReadsTheArchive)
{
    QProcess lv2ls;
    lv2ls.start(QStringLiteral("lv2ls"), {});
    ASSERT_TRUE(lv2ls.waitForFinished(120000));
    const QStringList uris = QString::fromUtf8(lv2ls.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GT(uris.size(), 300);

    // What each listed URI is as an identifier, from this process's own registry.
    QHash<QString, QString> uriOfUID;
    const AudioComponentDescription any{};
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        QString uri;
        AudioComponentCopyPluginURI(c, &uri);
        // If two plugins shared a uid, the later URI would replace the earlier one, and the
        // comparison with lv2ls below would miss it and fail.
        uriOfUID.insert(uidOf(c), uri);
    }
    const QByteArray archive = runScanner(QString());
    QSet<QString> scanned;
    // A uid unknown to this process becomes an empty string, which lv2ls's list cannot contain, so
    // it fails the comparison too.
    for (const QVariant &entry : decode(archive))
        scanned.insert(uriOfUID.value(entry.toMap().value(QStringLiteral("uid")).toString()));
    EXPECT_EQ(scanned, QSet<QString>(uris.begin(), uris.end()));

    // Python's reader knows nothing of ours: it must see the same archive.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("scan.archive"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(archive);
    // Closed before Python starts, so that the buffered bytes are in the file it opens.
    file.close();
    // Follows the archive's references by hand: each one is an index into $objects, starting from
    // the root entry of $top. A failed assert or an unexpected class ends the script with a
    // non-zero status, which is checked below.
    const char *script = R"PY(
import json, plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000
objs = a['$objects']
def get(ref):
    o = objs[ref.data]
    if isinstance(o, dict):
        cls = objs[o['$class'].data]['$classname']
        if cls == 'NSArray':
            return [get(r) for r in o['NS.objects']]
        if cls == 'NSDictionary':
            return {get(k): get(v) for k, v in zip(o['NS.keys'], o['NS.objects'])}
        raise SystemExit('unexpected class ' + cls)
    return o
print(json.dumps(get(a['$top']['root'])))
)PY";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script), path});
    ASSERT_TRUE(python.waitForFinished(120000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QVariant fromPython = QJsonDocument::fromJson(python.readAllStandardOutput()).toVariant();
    // The sets above hide duplicates; the count shows that each plugin is listed once.
    EXPECT_EQ(fromPython.toList().size(), uris.size());
    EXPECT_EQ(fromPython, QVariant(decode(archive)));
}

} // namespace
