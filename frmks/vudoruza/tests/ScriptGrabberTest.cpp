// Script grabbers with the real helper program on the test environment's session bus: where
// scripts are found, what their results become, whom the grabber listens to, the watchdog, the
// players' own notifications, and mpv read through the framework's own player query.

#include "foundation/NotificationCenter.h"
#include "peers/MPRISTestPlayer.h"
#include "scripting/DistributedNotificationCenter.h"
#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"
#include "vudoruza/TMApplicationScriptGrabbers.h"
#include "vudoruza/Vudoruza.h"
#include "vudoruza/VudoruzaHelperProtocol.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNSystem.h"
#include "vudoruza/TMTrackInfoFactory.h"
#include "StderrCapture.h"
#include "TestEnv.h"
#include "GrabberTestSupport.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <unistd.h>

namespace {

// Runs script grabbers against the real helper process and checks what they post. A ScriptsFolder
// holds shell scripts that print the JSON laid beside them, so a test changes what a player seems
// to play by writing or removing a file. The result goes from the script through the helper and a
// bus notification to the grabber, and ends in a TrackLog attached before startGrabbing. Polls are
// short where they must find a change, an hour apart where a notification must. This function
// waits out its whole time, as its condition is never true, mostly to show that nothing more is
// posted.
void settle(std::chrono::milliseconds time)
{
    testenv::waitUntil([] { return false; }, time);
}

// Returns nothing because ASSERT_TRUE can be used just in functions that return void. A failed
// open ends this function and marks the test as failed, but the caller runs on.
void writeFile(const QString &path, const QByteArray &contents, bool executable = false)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(contents);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner);
}

/// A folder of users' scripts, set as the only external one: each script prints what
/// "<bundle id>.json" beside it holds (nothing while there is none), or fails while
/// "<bundle id>.fail" is there.
struct ScriptsFolder {
    QString path = testenv::tempDir();

    // The list of folders belongs to the class and not to a grabber, so this replaces it for
    // lookups made from now on and must come before them. An object with no scripts added also
    // serves to shut out users' scripts, which leaves the framework's own to be found.
    ScriptsFolder() { TMAppleScriptTrackInfoGrabber::setExternalScriptsFolders({path}); }
    void addScript(const QString &bundleId) const
    {
        // The script goes by its first argument, not by its own name, to find the files beside it,
        // so it relies on being passed the bundle id. A missing .json makes cat fail silently and
        // the script still ends with status 0: no output, but no error.
        writeFile(path + QLatin1Char('/') + bundleId,
                  "#!/bin/sh\n"
                  "dir=$(dirname \"$0\")\n"
                  "if [ -f \"$dir/$1.fail\" ]; then echo broken >&2; exit 3; fi\n"
                  "cat \"$dir/$1.json\" 2>/dev/null\n"
                  "exit 0\n",
                  true);
    }
    void setOutput(const QString &bundleId, const QByteArray &json) const
    {
        // The failure mark is removed first, so setting an output also ends a setFailing. A null
        // array removes the .json and the script prints nothing; the text "null" is an output like
        // others and is written to the file.
        QFile::remove(path + QLatin1Char('/') + bundleId + QStringLiteral(".fail"));
        if (json.isNull())
            QFile::remove(path + QLatin1Char('/') + bundleId + QStringLiteral(".json"));
        else
            writeFile(path + QLatin1Char('/') + bundleId + QStringLiteral(".json"), json);
    }
    // The .json is left alone: the script looks for the .fail file first and ends with status 3
    // before it would print.
    void setFailing(const QString &bundleId) const { writeFile(path + QLatin1Char('/') + bundleId + QStringLiteral(".fail"), {}); }
    /// A grabber for a new script of this folder that prints `output` for a start.
    std::shared_ptr<TMAppleScriptTrackInfoGrabber> grabberWithScript(const QString &bundleId, const QByteArray &output) const
    {
        // The script must be there before initWithBundleId looks for it. Its output is laid down
        // by then as well, so the first run already has a track.
        addScript(bundleId);
        setOutput(bundleId, output);
        auto grabber = TMAppleScriptTrackInfoGrabber::initWithBundleId(bundleId);
        EXPECT_TRUE(grabber) << qPrintable(bundleId);
        return grabber;
    }
};

QByteArray trackJson(const QString &name)
{
    // The name is put in as it is, without JSON escaping, so it must hold no quotes or
    // backslashes. The other items are fixed, so two results differ by name alone.
    return QStringLiteral(R"({"name":"%1","artist":"Band","album":"Record","length":61})").arg(name).toUtf8();
}

bool hasName(const std::optional<TMTrackInformation> &post, const QString &name)
{
    return post && post->name() == name;
}

// ---- what a script's result becomes

TEST(ScriptResultTest, AResultBecomesTrackInformationWithMissingValuesLeftOut)
{
    const QByteArray png = pngOf(Qt::red, 8);
    // Missing and empty are kept apart: a null string means the item is not there, while the row
    // with an empty name expects an empty string that is not null. Length is cut to whole seconds
    // and held between 0 and INT32_MAX: 12.9 gives 12, -3 gives 0 and 1e12 gives 2,147,483,647. An
    // object whose items are all of the wrong type still counts as information, but an empty
    // object does not.
    struct Case {
        const char *what;
        QByteArray json;
        bool information;
        QString name, artist, album; // null: missing
        int32_t length;
        QByteArray artwork; // null: missing
    } cases[] = {
        {"every item", R"({"name":"Song","artist":"Band","album":"Record","length":245,"artwork":")" + png.toBase64() + "\"}", true,
         QStringLiteral("Song"), QStringLiteral("Band"), QStringLiteral("Record"), 245, png},
        {"a name only", R"({"name":"Only"})", true, QStringLiteral("Only"), {}, {}, 0, {}},
        {"null items are missing", R"({"name":null,"album":"Record"})", true, {}, {}, QStringLiteral("Record"), 0, {}},
        {"items of another type are missing", R"({"name":5,"artist":["Band"],"length":"61"})", true, {}, {}, {}, 0, {}},
        {"an empty name is a name", R"({"name":""})", true, QStringLiteral(""), {}, {}, 0, {}},
        {"a fraction of a second is cut off", R"({"length":12.9})", true, {}, {}, {}, 12, {}},
        {"no negative length", R"({"length":-3})", true, {}, {}, {}, 0, {}},
        {"a length no track has is held", R"({"length":1e12})", true, {}, {}, {}, INT32_MAX, {}},
        {"artwork that is no Base64", R"({"name":"Art","artwork":"not base64!"})", true, QStringLiteral("Art"), {}, {}, 0, {}},
        {"white space around", " \n{\"name\":\"Song\"}\n ", true, QStringLiteral("Song"), {}, {}, 0, {}},
        {"nothing plays", "null", false, {}, {}, {}, 0, {}},
        {"an empty object", "{}", false, {}, {}, {}, 0, {}},
        {"a list", R"(["Song","Band"])", false, {}, {}, {}, 0, {}},
        {"a string", R"("Song")", false, {}, {}, {}, 0, {}},
        {"two objects", R"({"name":"A"}{"name":"B"})", false, {}, {}, {}, 0, {}},
        {"two values", R"({"name":"A"}, null)", false, {}, {}, {}, 0, {}},
        {"no JSON", "Song by Band", false, {}, {}, {}, 0, {}},
        {"nothing", "", false, {}, {}, {}, 0, {}},
    };
    for (const Case &c : cases) {
        const std::optional<TMTrackInformation> info = TMAppleScriptTrackInfoGrabber::trackInfoFromDescriptor(c.json);
        ASSERT_EQ(info.has_value(), c.information) << c.what;
        if (!info)
            continue;
        EXPECT_TRUE(TMSameValue(info->name(), c.name)) << c.what << ": " << qPrintable(info->name());
        EXPECT_TRUE(TMSameValue(info->artist(), c.artist)) << c.what;
        EXPECT_TRUE(TMSameValue(info->album(), c.album)) << c.what;
        EXPECT_EQ(info->length(), c.length) << c.what;
        EXPECT_TRUE(TMSameValue(info->artwork(), c.artwork)) << c.what;
    }
    // Artwork beyond the framework's limit is not even decoded.
    const QByteArray big = QByteArray(TMTrackInformation::maxArtworkBytes + 3, 'x').toBase64();
    // The Base64 is well formed and stands for maxArtworkBytes + 3 bytes. The result must still
    // count as information, with just the artwork left out.
    const auto info = TMAppleScriptTrackInfoGrabber::trackInfoFromDescriptor("{\"name\":\"Big\",\"artwork\":\"" + big + "\"}");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->artwork().isNull());
}

// ---- finding scripts

TEST(ScriptGrabberTest, ScriptsAreLookedForFolderByFolderThenAmongTheFrameworksOwn)
{
    const QString first = testenv::tempDir(), second = testenv::tempDir();
    const QString id = QStringLiteral("org.example.Looked");
    // The first folder's file cannot be run: passed over for the second folder's.
    writeFile(first + QLatin1Char('/') + id, "#!/bin/sh\n");
    // A folder normally has the execute permission too, so the lookup must also ask whether it has
    // found a file.
    ASSERT_TRUE(QDir().mkpath(first + QStringLiteral("/org.example.AFolder")));
    writeFile(second + QLatin1Char('/') + id, "#!/bin/sh\n", true);
    writeFile(second + QStringLiteral("/mpv"), "#!/bin/sh\n", true);
    TMAppleScriptTrackInfoGrabber::setExternalScriptsFolders({first, second});

    EXPECT_EQ(TMAppleScriptTrackInfoGrabber::externalScriptURLForBundleId(id), QUrl::fromLocalFile(second + QLatin1Char('/') + id));
    const auto looked = TMAppleScriptTrackInfoGrabber::initWithBundleId(id);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->scriptURL().toLocalFile(), second + QLatin1Char('/') + id);
    // A user's script comes before the framework's own.
    EXPECT_EQ(TMAppleScriptTrackInfoGrabber::initWithBundleId(QStringLiteral("mpv"))->scriptURL().toLocalFile(),
              second + QStringLiteral("/mpv"));

    // Without the second folder, mpv falls back to the built-in file, which carries the ending
    // .mpris, and the id looked up before has just the file left that cannot be run.
    TMAppleScriptTrackInfoGrabber::setExternalScriptsFolders({first});
    const auto own = TMAppleScriptTrackInfoGrabber::initWithBundleId(QStringLiteral("mpv"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->scriptURL().toLocalFile(), TMAppleScriptTrackInfoGrabber::builtInScriptsFolder() + QStringLiteral("/mpv.mpris"));
    EXPECT_TRUE(QFileInfo(own->scriptURL().toLocalFile()).isFile());
    // None of these may give a grabber: a file without the execute permission, a folder, an
    // unknown id, then names that are empty or would lead out of the scripts folder or deeper into
    // it.
    for (const char *none : {"org.example.Looked", "org.example.AFolder", "org.example.Nothing", "..", "../mpv", "Applescripts/mpv", ""})
        EXPECT_FALSE(TMAppleScriptTrackInfoGrabber::initWithBundleId(QLatin1String(none))) << none;
}

// ---- results through the helper

TEST(ScriptGrabberTest, ResultsBecomeTrackInformationAndOnlyOurHelperIsHeard)
{
    const ScriptsFolder scripts;
    const QString id = QStringLiteral("org.example.Scripted");
    const QByteArray png = pngOf(Qt::blue, 8);
    auto grabber =
        scripts.grabberWithScript(id, R"({"name":"Song","artist":"Band","album":"Record","length":245,"artwork":")" + png.toBase64() + "\"}");
    ASSERT_TRUE(grabber);
    TrackLog log(*grabber);
    // One second between polls. The waits of 2200 ms further down are measured by it, so that each
    // leaves time for about two polls.
    grabber->setPollingRate(1.0);
    ASSERT_FALSE(grabber->startGrabbing());
    ASSERT_TRUE(log.waitForCount(1));
    ASSERT_TRUE(log.posts[0]);
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("Song"));
    EXPECT_EQ(log.posts[0]->artist(), QStringLiteral("Band"));
    EXPECT_EQ(log.posts[0]->album(), QStringLiteral("Record"));
    EXPECT_EQ(log.posts[0]->length(), 245);
    EXPECT_EQ(log.posts[0]->artwork(), png);

    // Anyone may send a signal under the grabber's name: from this process's connection and
    // from another one, neither of them the helper.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("zz-forger"));
    ASSERT_TRUE(other.isConnected());
    // Shaped like a genuine result, with a track that would show up in the log if it were
    // accepted; the sender and the grab UID are what is wrong.
    const QVariantMap forged{{VudoruzaHelper::grabUIDKey, QStringLiteral("forged")},
                             {VudoruzaHelper::descriptorDataKey, QByteArray(R"({"name":"Forged"})")}};
    // Each round sends the forged result from this process's own connection, then from the second
    // one, then a message with no contents. The pauses spread the three rounds over about 900 ms,
    // close to one polling interval.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(DistributedNotificationCenter::postNotification(grabber->trackInfoNotificationName(), forged));
        ASSERT_TRUE(DistributedNotificationCenter::postNotification(grabber->trackInfoNotificationName(), forged, other));
        ASSERT_TRUE(DistributedNotificationCenter::postNotification(grabber->trackInfoNotificationName(), {}, other));
        settle(std::chrono::milliseconds(300));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("zz-forger"));
    EXPECT_EQ(log.posts.size(), 1u);

    // The helper's own results still count: a new track, then null (nothing plays: no change)
    // and a failing script (no change either), then no output (the player is gone).
    scripts.setOutput(id, trackJson(QStringLiteral("Next")));
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_TRUE(hasName(log.posts[1], QStringLiteral("Next")));
    // The text "null" is an output and means that nothing plays, unlike the null array further
    // down, which takes the output away and means that the player has gone. The last track
    // therefore stands until then.
    scripts.setOutput(id, "null");
    settle(std::chrono::milliseconds(2200));
    scripts.setFailing(id);
    settle(std::chrono::milliseconds(2200));
    EXPECT_EQ(log.posts.size(), 2u);
    scripts.setOutput(id, QByteArray());
    ASSERT_TRUE(log.waitForCount(3));
    EXPECT_FALSE(log.posts[2].has_value());
    for (const auto &post : log.posts)
        EXPECT_FALSE(hasName(post, QStringLiteral("Forged")));

    // Stopped: the helper ends, and nothing more is posted, whoever sends what.
    const qint64 helper = grabber->helperProcessId();
    // The id is read before the stop, since helperProcessId is 0 afterwards and the wait below
    // needs it.
    ASSERT_GT(helper, 0);
    scripts.setOutput(id, trackJson(QStringLiteral("After")));
    grabber->stopGrabbing();
    EXPECT_EQ(grabber->helperProcessId(), 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(helper); }, std::chrono::seconds(5)));
    DistributedNotificationCenter::postNotification(grabber->trackInfoNotificationName(), forged);
    settle(std::chrono::milliseconds(1500));
    EXPECT_EQ(log.posts.size(), 3u);
}

TEST(ScriptGrabberTest, AHelperThatStopsAnsweringIsStartedAgainAndOneThatAnswersIsNot)
{
    const ScriptsFolder scripts;
    const QString id = QStringLiteral("org.example.Watched");
    auto grabber = scripts.grabberWithScript(id, trackJson(QStringLiteral("One")));
    ASSERT_TRUE(grabber);
    TrackLog log(*grabber);
    // A third of a second asked, a second polled by the helper: the watchdog must measure the
    // helper's interval, or it would start a helper that answers in time again and again.
    grabber->setPollingRate(0.3);
    grabber->startGrabbing();
    ASSERT_TRUE(log.waitForCount(1));
    const qint64 first = grabber->helperProcessId();
    ASSERT_GT(first, 0);
    // Four seconds hold some thirteen of the 0.3-second intervals asked for, but about four of the
    // helper's own. A watchdog that counted in the former would have replaced the process by now.
    settle(std::chrono::milliseconds(4000));
    EXPECT_EQ(grabber->helperProcessId(), first);

    // A helper that hangs: stopped, it answers nothing.
    ASSERT_EQ(::kill(pid_t(first), SIGSTOP), 0);
    // Zero is ruled out as well as the old id, as there may be a moment with no helper between the
    // two.
    ASSERT_TRUE(testenv::waitUntil([&] { return grabber->helperProcessId() != first && grabber->helperProcessId() != 0; },
                                   std::chrono::seconds(8)));
    // The hung one is gone (SIGTERM alone would wait for it to be continued).
    EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(first); }, std::chrono::seconds(5)));
    // The output changes once the new helper is there. Should that one have read "One" again
    // already, the same track posts nothing, so the second post is still "Two".
    scripts.setOutput(id, trackJson(QStringLiteral("Two")));
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_TRUE(hasName(log.posts[1], QStringLiteral("Two")));
    grabber->stopGrabbing();
}

TEST(ScriptGrabberTest, AHelperThatEndsWithAStatusIsLoggedAndStartedAgainAfterTwoIntervals)
{
    const ScriptsFolder scripts;
    const QString id = QStringLiteral("org.example.Vanishing");
    auto grabber = scripts.grabberWithScript(id, trackJson(QStringLiteral("Back")));
    ASSERT_TRUE(grabber);
    // Gone between finding it and starting the helper: the helper cannot load it.
    ASSERT_TRUE(QFile::remove(scripts.path + QLatin1Char('/') + id));
    TrackLog log(*grabber);
    grabber->setPollingRate(1.0);
    // The helper's message is looked for in the log, so the channel is switched on before the
    // start. The debug centre is shared by the process, so the channel is switched off again
    // before the checks, one of which can leave the test early.
    FNDebugCenter::sharedCenter().setDebuggerActive(TMVudoruzaDebugChannel, true);
    QByteArray logged;
    {
        // The text is fetched into a variable outside the block, since the capture ends with it.
        // The one second inside gives the helper time to fail, yet stays short of the two
        // intervals after which the next one starts.
        StderrCapture capture;
        grabber->startGrabbing();
        settle(std::chrono::milliseconds(1000));
        logged = capture.text();
    }
    FNDebugCenter::sharedCenter().setDebuggerActive(TMVudoruzaDebugChannel, false);
    EXPECT_TRUE(logged.contains("[Vudoruza] VudoruzaHelper: Script intialization failed\n")) << logged.constData();
    EXPECT_TRUE(log.posts.empty());

    // Back in place: the next helper, started after two intervals without a result, reads it.
    scripts.addScript(id);
    // The .json laid down at the beginning is still there, so just the script had to be put back.
    // Eight seconds leave room for the two one-second intervals and the start of a new process.
    ASSERT_TRUE(log.waitForCount(1, std::chrono::seconds(8)));
    EXPECT_TRUE(hasName(log.posts[0], QStringLiteral("Back")));
    grabber->stopGrabbing();
}

TEST(ScriptGrabberTest, TheFactoryMakesScriptGrabbersForScriptSourcesAndForUsersScripts)
{
    const ScriptsFolder scripts;
    // One factory is used throughout. It must give other answers once scripts have been added, so
    // a lookup that found nothing before may not be remembered as final.
    TMTrackInfoFactory factory;
    // Without scripts: none of them, but the receiving application, read from its own object instead.
    for (const char *id : {"com.swinsian.Swinsian", "org.example.UsersOwn"})
        EXPECT_FALSE(factory.grabberForBundleId(QLatin1String(id))) << id;
    const auto receiver = std::dynamic_pointer_cast<TMDezovurOdarazarInfoGrabber>(factory.grabberForBundleId(QStringLiteral("com.rizudoza.DezovurOdarazar")));
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(receiver->readsApplicationObject());
    for (const char *id : {"com.swinsian.Swinsian", "com.rizudoza.DezovurOdarazar", "org.example.UsersOwn"})
        scripts.addScript(QLatin1String(id));
    const auto swinsian = std::dynamic_pointer_cast<TMAppleScriptTrackInfoGrabber>(factory.grabberForBundleId(QStringLiteral("com.swinsian.Swinsian")));
    ASSERT_TRUE(swinsian);
    EXPECT_EQ(swinsian->bundleId(), QStringLiteral("com.swinsian.Swinsian"));
    // A user's script for the receiving application comes before its own object.
    const auto scripted = std::dynamic_pointer_cast<TMDezovurOdarazarInfoGrabber>(factory.grabberForBundleId(QStringLiteral("com.rizudoza.DezovurOdarazar")));
    ASSERT_TRUE(scripted);
    EXPECT_FALSE(scripted->readsApplicationObject());
    EXPECT_TRUE(factory.supportsBundleId(QStringLiteral("com.swinsian.Swinsian"), 3));
    // Not in the table: a user's script makes it readable all the same.
    const auto own = std::dynamic_pointer_cast<TMAppleScriptTrackInfoGrabber>(factory.grabberForBundleId(QStringLiteral("org.example.UsersOwn")));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->scriptURL().toLocalFile(), scripts.path + QStringLiteral("/org.example.UsersOwn"));
}

TEST(ScriptGrabberTest, APlayersOwnNotificationMakesTheHelperRunItsScriptAtOnce)
{
    const ScriptsFolder scripts;
    // Lambdas without captures turn into plain function pointers, and the conversion to the base
    // pointer lets four grabber types share one table. They are called in the loop and not here,
    // because each script is added there just before its grabber is made.
    struct Case {
        std::shared_ptr<TMAppleScriptTrackInfoGrabber> (*make)();
        QString bundleId;
        QString notification;
    } cases[] = {
        {[] { return std::shared_ptr<TMAppleScriptTrackInfoGrabber>(TMiTunesTrackInfoGrabber::init()); }, FNBundleIDForiTunes(),
         QStringLiteral("com.apple.iTunes.playerInfo")},
        {[] { return std::shared_ptr<TMAppleScriptTrackInfoGrabber>(TMMusicTrackInfoGrabber::init()); }, FNBundleIDForMusic(),
         QStringLiteral("com.apple.Music.playerInfo")},
        {[] { return std::shared_ptr<TMAppleScriptTrackInfoGrabber>(TMVLCTrackInfoGrabber::init()); }, QStringLiteral("org.videolan.vlc"),
         QStringLiteral("VLCPlayerStateDidChange")},
        {[] { return std::shared_ptr<TMAppleScriptTrackInfoGrabber>(TMDezovurOdarazarInfoGrabber::init()); },
         QStringLiteral("com.rizudoza.DezovurOdarazar"), QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying")},
    };
    for (const Case &c : cases) {
        scripts.addScript(c.bundleId);
        scripts.setOutput(c.bundleId, trackJson(QStringLiteral("First")));
        auto grabber = c.make();
        ASSERT_TRUE(grabber) << qPrintable(c.bundleId);
        EXPECT_EQ(grabber->bundleId(), c.bundleId);
        EXPECT_EQ(grabber->scriptURL().toLocalFile(), scripts.path + QLatin1Char('/') + c.bundleId);
        TrackLog log(*grabber);
        // An hour between polls: only the notification can bring the change in time.
        grabber->setPollingRate(3600);
        grabber->startGrabbing();
        ASSERT_TRUE(log.waitForCount(1)) << qPrintable(c.bundleId);
        scripts.setOutput(c.bundleId, trackJson(QStringLiteral("Second")));
        // The output has changed but no one has been told, so no post may come in these 300 ms.
        // That leaves the notification sent next as what brings the second one.
        settle(std::chrono::milliseconds(300));
        EXPECT_EQ(log.posts.size(), 1u);
        ASSERT_TRUE(DistributedNotificationCenter::postNotification(c.notification));
        ASSERT_TRUE(log.waitForCount(2, std::chrono::seconds(5))) << qPrintable(c.notification);
        EXPECT_TRUE(hasName(log.posts[1], QStringLiteral("Second")));
        grabber->stopGrabbing();
    }
}

TEST(ScriptGrabberTest, TheFrameworksPlayerQueryReadsAPlayersTrackWithItsArtwork)
{
    const ScriptsFolder noUserScripts;
    const QByteArray png = pngOf(Qt::green, 8);
    const QString artPath = testenv::tempDir() + QStringLiteral("/cover.png");
    writeFile(artPath, png);
    // A player that names VLC's desktop entry: the framework's query for VLC finds it.
    peers::MPRISTestPlayer player(QStringLiteral("zzquery_%1").arg(getpid()), QStringLiteral("vlc"));
    ASSERT_TRUE(player.isReady());
    // MPRIS counts the length in microseconds: 245,500,000 are 245.5 seconds, expected as 245
    // below. The two artists come back as one string with a comma between them.
    ASSERT_TRUE(player.setTrack(QJsonObject{{QStringLiteral("title"), QStringLiteral("Queried")},
                                            {QStringLiteral("artist"), QJsonArray{QStringLiteral("First"), QStringLiteral("Second")}},
                                            {QStringLiteral("album"), QStringLiteral("Album")},
                                            {QStringLiteral("length"), 245'500'000},
                                            {QStringLiteral("artUrl"), QUrl::fromLocalFile(artPath).toString()}}));
    auto grabber = TMVLCTrackInfoGrabber::init();
    ASSERT_TRUE(grabber);
    EXPECT_EQ(grabber->scriptURL().toLocalFile(), TMAppleScriptTrackInfoGrabber::builtInScriptsFolder() + QStringLiteral("/org.videolan.vlc.mpris"));
    TrackLog log(*grabber);
    grabber->startGrabbing();
    ASSERT_TRUE(testenv::waitUntil([&] { return !log.posts.empty() && hasName(log.posts.back(), QStringLiteral("Queried")); },
                                   std::chrono::seconds(15)));
    const TMTrackInformation info = *log.posts.back();
    EXPECT_EQ(info.artist(), QStringLiteral("First, Second"));
    EXPECT_EQ(info.album(), QStringLiteral("Album"));
    EXPECT_EQ(info.length(), 245);
    EXPECT_EQ(info.artwork(), png);
    const size_t beforeQuit = log.posts.size();
    player.quit();
    ASSERT_TRUE(log.waitForCount(beforeQuit + 1));
    EXPECT_FALSE(log.posts.back().has_value());
    grabber->stopGrabbing();
}

// ---- a real player through the framework's own query

TEST(ScriptGrabberPeerTest, MpvReadThroughTheHelperGivesItsTrackAndOneEmptyPostWhenItQuits)
{
    const QString file = taggedToneFile(QStringLiteral("Helper Tone"), QStringLiteral("Helper Artist"), QStringLiteral("Helper Album"), 4);
    ASSERT_FALSE(file.isEmpty());

    const ScriptsFolder noUserScripts;
    auto grabber = TMAppleScriptTrackInfoGrabber::initWithBundleId(QStringLiteral("mpv"));
    ASSERT_TRUE(grabber);
    // The ending .mpris shows that the built-in query was found and not a user's script, which
    // would have the bare name mpv.
    ASSERT_TRUE(grabber->scriptURL().toLocalFile().endsWith(QStringLiteral(".mpris")));
    TrackLog log(*grabber);
    grabber->startGrabbing(); // the default ten seconds: the player's own signals carry the changes
    peers::MPVPlayer mpv(file);
    ASSERT_TRUE(mpv.isRunning());
    ASSERT_TRUE(testenv::waitUntil([&] { return !log.posts.empty() && log.posts.back() && log.posts.back()->album() == QLatin1String("Helper Album"); },
                                   std::chrono::seconds(20)));
    const TMTrackInformation tagged = *log.posts.back();
    EXPECT_EQ(tagged.name(), QStringLiteral("Helper Tone"));
    EXPECT_EQ(tagged.artist(), QStringLiteral("Helper Artist"));
    EXPECT_EQ(tagged.length(), 4);
    const size_t beforeQuit = log.posts.size();
    mpv.quit();
    ASSERT_TRUE(log.waitForCount(beforeQuit + 1));
    EXPECT_FALSE(log.posts.back().has_value());
    // Another 1.5 seconds for a second empty post to turn up; the quit must bring exactly one.
    settle(std::chrono::milliseconds(1500));
    EXPECT_EQ(log.posts.size(), beforeQuit + 1);
    grabber->stopGrabbing();
}

} // namespace
