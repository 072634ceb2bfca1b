// The registry against the installed plugin sets and lilv's own tools.

#include "audiocomponent/AudioComponent.h"
#include "audiocomponent/AudioComponentCodes.h"

#include <gtest/gtest.h>

#include "StderrCapture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

namespace {

// A failed start, a timeout after two minutes or a non-zero exit is recorded as a test failure,
// but the helper still returns whatever the program wrote to standard output. The checks are
// EXPECT because gtest's ASSERT macros need a function that returns void.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Walks the registry by passing each found component back as the starting point of the next
// search, relying on an all-zero description to match every component. A component whose URI
// cannot be copied is passed over without ending the search.
AudioComponent componentWithURI(const QString &uri)
{
    const AudioComponentDescription any{};
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        QString found;
        if (AudioComponentCopyPluginURI(c, &found) == noErr && found == uri)
            return c;
    }
    return nullptr;
}

/// lv2info's audio input and output port counts.
std::pair<int, int> lv2infoAudioPorts(const QString &uri)
{
    const QString info = run(QStringLiteral("lv2info"), {uri});
    int inputs = 0;
    int outputs = 0;
    // Splitting at the port headings leaves the plugin's general details in the first piece and
    // one port in each later piece. One control input, one audio input and one audio output thus
    // give {1, 1}.
    for (const QString &port : info.split(QRegularExpression(QStringLiteral("\n\tPort \\d+:")))) {
        if (!port.contains(QLatin1String("lv2core#AudioPort")))
            continue;
        // The direction is looked at only after the audio check, because control ports are marked
        // as inputs or outputs too.
        inputs += port.contains(QLatin1String("lv2core#InputPort")) ? 1 : 0;
        outputs += port.contains(QLatin1String("lv2core#OutputPort")) ? 1 : 0;
    }
    return {inputs, outputs};
}

TEST(AudioComponentRegistryTest, EveryInstalledPluginIsOneComponent)
{
    // One URI is printed per line, so the empty piece after the last newline must be dropped or it
    // would count as a plugin.
    const QStringList listed = run(QStringLiteral("lv2ls"), {}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Stops here when few plugins are installed: with none at all, both sets below would be empty
    // and compare equal.
    ASSERT_GT(listed.size(), 300) << "the plugin sets of scripts/bootstrap are missing";

    QSet<QString> uris;
    QSet<QString> identifiers;
    const AudioComponentDescription any{};
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        QString uri;
        ASSERT_EQ(AudioComponentCopyPluginURI(c, &uri), noErr);
        uris.insert(uri);
        AudioComponentDescription d;
        ASSERT_EQ(AudioComponentGetDescription(c, &d), noErr);
        identifiers.insert(audiocomponent::componentIdentifier(d));
        EXPECT_NE(d.componentManufacturer, kAudioUnitManufacturer_Apple);
    }
    // Sets are compared because the registry and the tool need not list plugins in the same order.
    EXPECT_EQ(uris, QSet<QString>(listed.begin(), listed.end()));
    // Two plugins with the same codes would share an identifier: 301 URIs with one such clash
    // would give only 300 identifiers.
    EXPECT_EQ(identifiers.size(), uris.size());
}

// Checks each sample plugin's name, type, port counts and bundle folder, taking the last two from
// lv2info so that the expected values do not come from the registry itself.
TEST(AudioComponentRegistryTest, ConfigurationNamesAndVersionsFollowTheBundles)
{
    struct Case
    {
        const char *uri;
        const char *name;
        OSType type;
    };
    // The samples cover both an effect and an instrument, so a type that came out the same for
    // every plugin would fail.
    const Case cases[] = {
        {"http://plugin.org.uk/swh-plugins/amp", "Steve Harris: Simple amplifier", kAudioUnitType_Effect},
        {"http://drobilla.net/plugins/mda/Detune", "David Robillard: MDA Detune", kAudioUnitType_Effect},
        {"http://drobilla.net/plugins/mda/EPiano", "David Robillard: MDA ePiano", kAudioUnitType_MusicDevice},
    };
    for (const Case &c : cases) {
        const QString uri = QString::fromLatin1(c.uri);
        AudioComponent component = componentWithURI(uri);
        ASSERT_TRUE(component) << c.uri;
        QString name;
        ASSERT_EQ(AudioComponentCopyName(component, &name), noErr);
        EXPECT_EQ(name, QString::fromLatin1(c.name));
        AudioComponentDescription d;
        AudioComponentGetDescription(component, &d);
        EXPECT_EQ(d.componentType, c.type) << c.uri;

        QVariantMap config;
        ASSERT_EQ(AudioComponentCopyConfigurationInfo(component, &config), noErr);
        const auto [inputs, outputs] = lv2infoAudioPorts(uri);
        // The configuration holds a list with one number, so two inputs are expected as [2] and
        // not as a bare 2.
        EXPECT_EQ(config.value(QStringLiteral("InitialInputs")), QVariant(QVariantList{qint64(inputs)})) << c.uri;
        EXPECT_EQ(config.value(QStringLiteral("InitialOutputs")), QVariant(QVariantList{qint64(outputs)})) << c.uri;

        const QString info = run(QStringLiteral("lv2info"), {uri});
        QString bundle;
        ASSERT_EQ(AudioComponentCopyComponentURL(component, &bundle), noErr);
        EXPECT_TRUE(info.contains(QStringLiteral("file://") + bundle)) << bundle.toStdString();
    }
    // swh's amplifier declares no version; mda's plugins do.
    std::uint32_t version = 0;
    // Any error status will do for a missing version; the test does not fix which one.
    EXPECT_NE(AudioComponentGetVersion(componentWithURI(QStringLiteral("http://plugin.org.uk/swh-plugins/amp")), &version), noErr);
    EXPECT_EQ(AudioComponentGetVersion(componentWithURI(QStringLiteral("http://drobilla.net/plugins/mda/Detune")), &version), noErr);
}

TEST(AudioComponentRegistryTest, FactoryPresetsComeFromTheBundleWithoutLoadingAnyPluginCode)
{
    AudioComponent detune = componentWithURI(QStringLiteral("http://drobilla.net/plugins/mda/Detune"));
    ASSERT_TRUE(detune);
    QVariantList presets;
    ASSERT_EQ(AudioComponentCopyFactoryPresets(detune, &presets), noErr);
    QStringList names;
    for (const QVariant &preset : presets)
        names.append(preset.toMap().value(QStringLiteral("name")).toString());
    // Sorting makes the name check independent of preset order. The list of presets itself stays
    // unsorted for the number check that follows.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Out Of Tune"), QStringLiteral("Stereo Detune"), QStringLiteral("Symphonic")}));
    // The third preset must carry number 2, its position counted from 0. With fewer presets,
    // value(2) gives an empty variant, so the comparison fails instead of reading past the end.
    EXPECT_EQ(presets.value(2).toMap().value(QStringLiteral("presetNumber")), QVariant(qint64(2)));

    QList<std::uint32_t> machines;
    ASSERT_EQ(AudioComponentCopyExecutableArchitectures(detune, &machines), noErr);
    EXPECT_EQ(machines.size(), 1);

    // Everything above read bundles only: no plugin library is mapped into this process.
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    // On Linux this file lists each mapped library with its path, so it must be read after the
    // calls under test. It covers the whole process: a plugin left loaded by an earlier test would
    // fail the check too.
    const QString mapped = QString::fromUtf8(maps.readAll());
    // The added slash keeps a folder such as /usr/lib/lv2 from matching a sibling such as
    // /usr/lib/lv2-extra.
    for (const QString &folder : AudioComponentPluginFolders())
        EXPECT_FALSE(mapped.contains(folder + QLatin1Char('/'))) << folder.toStdString();
}

// Finding a unit by its codes reads that plugin's data files only: reading every installed
// plugin's takes seconds, which a look-up of one unit must not cost. The other plugin's data here
// cannot even be read, which lilv would say.
TEST(AudioComponentRegistryTest, FindingAPluginByItsCodesReadsNoOtherPluginsData)
{
    QTemporaryDir plugins;
    // Creates the bundle folder first, since opening a file for writing does not make its parent
    // folders. The file is closed when the lambda returns, so its text is on disk before the
    // registry looks for it.
    const auto write = [&](const QString &path, const QByteArray &text) {
        QDir(plugins.path()).mkpath(QFileInfo(plugins.filePath(path)).path());
        QFile file(plugins.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    const QByteArray prefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                "@prefix doap: <http://usefulinc.com/ns/doap#> .\n";
    // Both manifests are valid, so both plugins can be discovered; only the file that the second
    // one's seeAlso names is broken. The named .so files are never written, so the look-up has to
    // succeed without them.
    for (const char *name : {"one", "two"})
        write(QStringLiteral("%1.lv2/manifest.ttl").arg(QLatin1String(name)),
              prefixes + "<http://fixtures.zizarid.test/lazy-" + name + "> a lv2:Plugin ; lv2:binary <" + name
                  + ".so> ; rdfs:seeAlso <" + name + ".ttl> .\n");
    write(QStringLiteral("one.lv2/one.ttl"),
          prefixes + "<http://fixtures.zizarid.test/lazy-one> a lv2:Plugin ; doap:name \"Lazy One\" ; lv2:port [\n"
                     "  a lv2:AudioPort , lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\"\n"
                     "] , [\n"
                     "  a lv2:AudioPort , lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\"\n"
                     "] .\n");
    // Deliberately invalid Turtle: parsing it would produce an error that names this file, which
    // the last check searches for.
    write(QStringLiteral("two.lv2/two.ttl"), "<http://fixtures.zizarid.test/lazy-two> this is { no turtle\n");
    // lilv takes its search path from this variable, so it has to be set before the look-up.
    qputenv("LV2_PATH", QFile::encodeName(plugins.path()));

    // Capturing starts before the first registry call of this test, so that complaints from the
    // look-up are caught.
    StderrCapture log;
    const QString uri = QStringLiteral("http://fixtures.zizarid.test/lazy-one");
    // Only the manufacturer and subtype are filled in, both computed from the URI alone. The type
    // is checked afterwards against the one for a single audio input and output, as one.ttl
    // declares.
    AudioComponentDescription wanted;
    wanted.componentManufacturer = audiocomponent::manufacturerCode(uri);
    wanted.componentSubType = audiocomponent::subtypeCode(uri);
    const AudioComponent found = AudioComponentFindNext(nullptr, &wanted);
    ASSERT_TRUE(found);
    AudioComponentDescription description;
    ASSERT_EQ(AudioComponentGetDescription(found, &description), noErr);
    EXPECT_EQ(description.componentType, audiocomponent::componentType({1, 1, false, false}));
    QString name;
    ASSERT_EQ(AudioComponentCopyName(found, &name), noErr);
    EXPECT_EQ(name, QStringLiteral("Lazy One"));
    // Checked last, so that it covers the description and name calls as well as the search.
    EXPECT_FALSE(log.written().contains("two.ttl")) << "the other plugin was read: " << log.written().toStdString();
}

TEST(AudioComponentRegistryTest, NullAndMissingArgumentsAreRefused)
{
    AudioComponentDescription d;
    QString text;
    EXPECT_EQ(AudioComponentGetDescription(nullptr, &d), kAudio_ParamError);
    EXPECT_EQ(AudioComponentCopyName(nullptr, &text), kAudio_ParamError);
    // A missing description finds nothing; it is not treated as one that matches everything.
    EXPECT_EQ(AudioComponentFindNext(nullptr, nullptr), nullptr);
    // The zero fields match anything, so the unknown type code alone rules out every component.
    const AudioComponentDescription none{fourCharCode("zzzz"), 0, 0, 0, 0};
    EXPECT_EQ(AudioComponentFindNext(nullptr, &none), nullptr);
}

} // namespace
