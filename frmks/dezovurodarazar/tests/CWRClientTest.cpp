// The remote-control client against a sender the test scripts over a socket pair, with its
// request time-outs on the test's clock: request ids, time-outs and late replies, refusals of
// unknown requests, the subscriptions of each protocol version, replies and notifications.

#include "FakeDodovevazuSender.h"
#include "ImageBase64.h"
#include "StderrCapture.h"
#include "TestEnv.h"

#include "dezovurodarazar/remote/CWRClient.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "virirez/FNError.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>

#include <cmath>
#include <limits>

using namespace remote_test;

namespace {

// The version 5 case compares this list with the client's subscription as a whole, so the order
// counts as well as the names: a subscription added to the client has to be put here at the same
// position.
const QStringList kAllSubscriptions{
    "remoteControlChangedRequest", "speakerConnectedChanged", "speakerListChanged",
    "speakerNameChanged",          "speakerPasswordChanged",  "speakerVolumeChanged"};

// One speaker as the sender describes it in the subscribe reply and in "speakerListChanged". Later
// notifications name the speaker by "longIdentifier" alone, so tests that follow one speaker must
// reuse the same id.
QVariantMap speakerRecord(const QString &id, const QString &name, double volume, bool connected = false)
{
    return {{"longIdentifier", id}, {"name", name}, {"type", "airplay"},
            {"connected", connected}, {"password", false}, {"volume", volume}};
}

// QVariant::value gives a default-made Error when the key is missing or holds another type, so a
// wrong notification shows up as a wrong code or domain and not as a crash. Callers check that the
// notification exists before they pass it in.
Error errorOf(const Notification &n)
{
    return n.userInfo.value(CWRClientErrorUserInfoKey).value<Error>();
}

/// Answers the requests a client sends when it becomes ready, so that their time-outs are out of
/// the way: the metadata, the source list (asked again once remote control is known to be on) and
/// the subscription (with one speaker).
void answerStartup(ClientAndSender &t)
{
    // The same source list answers both questions for it, so the second answer changes nothing a
    // test could notice.
    const QVariantMap sources{{"systemAudio", QVariantList{QVariantMap{{"friendlyName", "System-Wide Audio"}, {"identifier", "system"}}}}};
    // Each wait comes before the matching lastRequest, which can only give a request that has
    // already arrived.
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata"));
    t.sender.reply(t.sender.lastRequest("getSourceMetadata"), {{"metadata", QVariantMap{{"sourceName", "mpv"},
                                                                                         {"remoteControlAvailable", true},
                                                                                         {"trackMetadataAvailable", false}}}});
    if (!t.client->isLegacyVersion()) {
        ASSERT_TRUE(t.sender.waitForRequests("subscribe"));
        // No wait of its own is needed here: the client sends getSourceList before subscribe, so
        // once the subscription has arrived the source list question is there too. It has to be
        // answered now, because after the subscribe reply lastRequest would mean the second
        // question.
        t.sender.reply(t.sender.lastRequest("getSourceList"), sources);
        // The reply hands back the very notifications the client asked for, which lets one helper
        // serve each protocol version under test. The "canRemoteControl" in it is what makes the
        // client ask for the source list a second time.
        t.sender.reply(t.sender.lastRequest("subscribe"),
                       {{"notifications", t.sender.lastRequest("subscribe").value("data").toMap().value("notifications")},
                        {"canRemoteControl", true},
                        {"canConnect", true},
                        {"speakers", QVariantList{speakerRecord("lid-A", "Kitchen", 0.25)}}});
        ASSERT_TRUE(t.sender.waitForRequests("getSourceList", 2));
        t.sender.reply(t.sender.lastRequest("getSourceList"), sources);
    }
    // Leaving with nothing pending is what the tests build on: they count pending requests from
    // zero, and they advance the clock by 15 s without a start-up request timing out among the
    // ones they look at.
    ASSERT_TRUE(testenv::waitUntil([&] { return t.client->pendingRequestIDs().isEmpty(); }));
}

/// Connects and answers what the client asks first.
void connectAnswered(ClientAndSender &t)
{
    // A failed ASSERT leaves only the function it stands in, so this helper and its callers wrap
    // nested helpers in ASSERT_NO_FATAL_FAILURE. Without that a test would run on with a client
    // that is not connected.
    ASSERT_TRUE(t.connect());
    ASSERT_NO_FATAL_FAILURE(answerStartup(t));
}

/// One request of each kind the application sends, by request name.
void sendRequest(CWRClient &client, const QString &request)
{
    // The names are the ones that go over the wire, so a test table can use one string to make the
    // request, to wait for it at the sender and to find it in an error text. A misspelt name ends
    // in the last branch and fails the test instead of sending nothing unnoticed.
    if (request == "connectToSpeaker")
        client.connectToSpeakerWithIdentifier("lid-A");
    else if (request == "disconnectSpeaker")
        client.disconnectSpeakerWithIdentifier("lid-A");
    else if (request == "setSpeakerVolume")
        client.setSpeakerVolume(0.5, "lid-A");
    else if (request == "remoteCommand")
        client.remoteControlCommand(SVDodovevazuNextTrack);
    else if (request == "selectSource")
        client.selectSource(*SVSAudioSource::initWithCWRSource({{"friendlyName", "mpv"}, {"identifier", "/usr/bin/mpv"}},
                                                               "runningApplications"));
    else if (request == "getSourceMetadata")
        client.refreshMetadata();
    else
        ADD_FAILURE() << "no such request in the test: " << request.toStdString();
}

/// Has the sender ask for fresh metadata and waits for the client's request: everything the sender
/// sent before has been handled by then.
void settle(ClientAndSender &t)
{
    // The count is taken before the marker goes out, so an earlier metadata request cannot be
    // mistaken for the new one. No metadata question may be waiting when this is called, since the
    // client would hold the next one back until the answer. The question asked here stays
    // unanswered: it remains among the pending requests and would time out if the clock moved on
    // 15 s.
    const int asked = int(t.sender.requestsNamed("getSourceMetadata").size());
    t.sender.send({{"request", "sourceMetadataChanged"}});
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata", asked + 1));
}

} // namespace

TEST(CWRClient, RequestIDsCountFromOneAndAFailedSendTakesNone)
{
    ClientAndSender t;
    // Before the handshake nothing can be sent: the id stays for the first request that goes out.
    t.client->refreshMetadata();
    // The refused call leaves no trace: the id is not used up, nothing is pending and no time-out
    // was scheduled. A time-out left behind here would later report a request that was never sent.
    EXPECT_EQ(t.client->nextRequestID(), 1u);
    EXPECT_TRUE(t.client->pendingRequestIDs().isEmpty());
    EXPECT_TRUE(t.clock.intervals().empty());

    ASSERT_TRUE(t.connect());
    // The subscription is the last of the three start-up requests, so once it is there the loop
    // below sees them all. Nothing is answered in this test, which keeps further requests out of
    // the list.
    ASSERT_TRUE(t.sender.waitForRequests("subscribe"));
    QStringList ids, names;
    for (const QVariantMap &m : t.sender.received) {
        ids << m.value("requestID").toString();
        names << m.value("request").toString();
    }
    EXPECT_EQ(ids, (QStringList{"1", "2", "3"}));
    EXPECT_EQ(names, (QStringList{"getSourceMetadata", "getSourceList", "subscribe"}));
    // The introduction's time, then each request's.
    EXPECT_EQ(t.clock.intervals(), (std::vector<double>{10.0, 15.0, 15.0, 15.0}));
}

// A sender that never finishes its introduction holds the link no longer than 10 s: the
// connection is closed with the time-out error. One that does finish keeps its link past it.
TEST(CWRClient, ASenderThatNeverIntroducesItselfIsGivenUpAfterTenSeconds)
{
    {
        // Only the client's side is connected, so the introduction stays unfinished. The clock
        // stops at 9.9 s, just short of the limit, and the last 0.1 s brings it to exactly 10 s:
        // the error must come at the limit, not before it.
        ClientAndSender t;
        NotificationRecorder recorder(t.client.get());
        ASSERT_TRUE(t.connectClientOnly());
        t.clock.advance(9.9);
        EXPECT_TRUE(recorder.named(HWConnectionDelegateErrorNotification).isEmpty());
        EXPECT_FALSE(t.client->isCWRReady());
        t.clock.advance(0.1);
        // The notification is looked up without waiting, because the test's clock runs the
        // time-outs that are due inside advance.
        const auto errors = recorder.named(HWConnectionDelegateErrorNotification);
        ASSERT_EQ(errors.size(), 1);
        const Error error = errors[0].userInfo.value(HWConnectionDelegateErrorUserInfoKey).value<Error>();
        EXPECT_EQ(error.domain(), CWRClientErrorDomain);
        EXPECT_EQ(error.code(), CWRClientIntroductionTimedOutError);
    }
    {
        ClientAndSender t;
        // The recorder is made before the link, so an error or a close during the handshake would
        // be caught as well as one at the 10 s mark.
        NotificationRecorder recorder(t.client.get());
        ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
        t.clock.advance(10.0);
        EXPECT_TRUE(recorder.named(HWConnectionDelegateErrorNotification).isEmpty());
        EXPECT_TRUE(recorder.named(HWConnectionDelegateDidCloseNotification).isEmpty());
    }
}

// Each request is left unanswered on a fresh client. Connecting and disconnecting keep their own
// codes, 1 and 2, when they time out; the others share code 6, although a refusal by the sender
// gives them codes of their own, such as 5 for the volume and 3 for a remote command.
TEST(CWRClient, UnansweredRequestsTimeOutWithTheirCodes)
{
    struct Case {
        const char *request;
        qint64 code;
        QString longIdentifier;
    };
    const std::vector<Case> cases{
        {"connectToSpeaker", 1, "lid-A"}, {"disconnectSpeaker", 2, "lid-A"}, {"setSpeakerVolume", 6, QString()},
        {"remoteCommand", 6, QString()},  {"getSourceMetadata", 6, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        ClientAndSender t;
        ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
        // Made after the start-up, so the recorder holds nothing but what the request under test
        // causes.
        NotificationRecorder recorder(t.client.get());
        sendRequest(*t.client, c.request);
        // The request is pending as soon as the call returns, so there is no wait. The start-up
        // requests were all answered, which makes this one the only entry.
        ASSERT_EQ(t.client->pendingRequestIDs().size(), 1);

        t.clock.advance(14.9);
        EXPECT_TRUE(recorder.named(CWRClientErrorNotification).isEmpty());
        t.clock.advance(0.1);
        const auto errors = recorder.named(CWRClientErrorNotification);
        ASSERT_EQ(errors.size(), 1);
        const Error error = errorOf(errors[0]);
        EXPECT_EQ(error.domain(), "com.rizudoza.CWRClient.ErrorDomain");
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.localizedDescription(), "Timeout Error");
        EXPECT_EQ(error.userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString(),
                  QStringLiteral("The '%1' request timed out. Please check your local network connections.").arg(c.request));
        // A missing key reads as an empty string, which equals the QString() in the table. Rows
        // without a speaker therefore pass whether the client leaves the key out or sets it empty;
        // the volume request is such a row although it was made for "lid-A".
        EXPECT_EQ(errors[0].userInfo.value(CWRClientLongIdentifierUserInfoKey).toString(), c.longIdentifier);
        EXPECT_TRUE(t.client->pendingRequestIDs().isEmpty());
    }
}

TEST(CWRClient, AReplyAfterItsTimeOutIsLoggedAndDroppedNotGivenToTheNextRequest)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    NotificationRecorder recorder(t.client.get());

    ASSERT_TRUE(t.client->connectToSpeakerWithIdentifier("lid-A"));
    // The id has to be read while the request is still pending, because the time-out takes it off
    // the list and the late reply below needs it.
    const QString lateID = t.client->pendingRequestIDs().value(0);
    t.clock.advance(15);
    ASSERT_EQ(recorder.named(CWRClientErrorNotification).size(), 1);

    t.client->setSpeakerVolume(0.5, "lid-A");
    ASSERT_TRUE(t.sender.waitForRequests("setSpeakerVolume"));
    const QString nextID = t.sender.lastRequest("setSpeakerVolume").value("requestID").toString();
    // The time-out neither gives the id back nor uses up another one. Because the two requests
    // have different ids, a late reply cannot match the request that came after it.
    EXPECT_EQ(nextID.toULongLong(), lateID.toULongLong() + 1);

    StderrCapture log;
    // The late reply says the connect failed; it must neither be reported nor end the next request.
    t.sender.reply(lateID, {{"success", false}, {"errorMessage", "too late"}});
    ASSERT_NO_FATAL_FAILURE(settle(t));
    // The test looks for this id rather than counting, since settle has left a metadata question
    // of its own pending beside it.
    EXPECT_TRUE(t.client->pendingRequestIDs().contains(nextID));
    t.sender.reply(nextID, {{"success", false}, {"errorMessage", "volume refused"}});
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.named(CWRClientErrorNotification).size() == 2; }));
    const QByteArray text = log.text();
    EXPECT_TRUE(text.contains("Reply for non-existent request")) << text.toStdString();
    EXPECT_TRUE(text.contains("too late")) << text.toStdString();

    const Error second = errorOf(recorder.named(CWRClientErrorNotification).at(1));
    // Code 5 belongs to a refused volume. Had the late reply been taken for the new request, the
    // text would be "too late", and had it been reported for the old one, the code would be 1.
    EXPECT_EQ(second.code(), 5);
    EXPECT_EQ(second.userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString(), "volume refused");
}

TEST(CWRClient, AnUnknownRequestWithAnIDIsRefusedWith404)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    // The start-up requests are already in the list, so what the client sends from here on is
    // found from this index.
    const qsizetype before = t.sender.received.size();

    StderrCapture log;
    t.sender.send({{"request", "noSuchThing"}, {"data", QVariantMap{}}});                  // no id: nothing to answer
    t.sender.send({{"request", "authenticate"}, {"requestID", 17}, {"data", QVariantMap{}}}); // an id that is no string
    t.sender.send({{"request", "noSuchThing"}, {"requestID", "77"}, {"data", QVariantMap{}}});
    ASSERT_NO_FATAL_FAILURE(settle(t));
    // The one answer, then the marker's request: the others went unanswered.
    ASSERT_EQ(t.sender.received.size(), before + 2);
    // The maps are compared whole, so the refusal must carry exactly these two keys: the id goes
    // back as "replyID", the same string that came in, and the code stands beside it rather than
    // inside a "data" map.
    EXPECT_EQ(t.sender.received.at(before), (QVariantMap{{"replyID", "77"}, {"errorCode", 404}}));
    EXPECT_EQ(log.text().count("Received unknown request"), 2);
}

// Minor versions 3 and 4 subscribe to remote-control changes alone, and version 5 adds the five
// speaker notifications. The sender behaves the same in each case, so what differs comes from the
// client.
TEST(CWRClient, EachProtocolVersionGetsItsSubscriptionsAndSpeakers)
{
    struct Case {
        qint64 minor;
        QStringList subscriptions;
        int speakersListed;
    };
    for (const Case &c : {Case{3, {"remoteControlChangedRequest"}, 0}, Case{4, {"remoteControlChangedRequest"}, 0},
                          Case{5, kAllSubscriptions, 1}}) {
        SCOPED_TRACE(c.minor);
        ClientAndSender t(c.minor);
        ASSERT_TRUE(t.connect());
        ASSERT_TRUE(t.sender.waitForRequests("subscribe"));
        EXPECT_EQ(t.client->isUpgradableVersion(), c.minor < 5);
        EXPECT_FALSE(t.client->isLegacyVersion());
        EXPECT_EQ(t.sender.lastRequest("subscribe").value("data").toMap().value("notifications").toStringList(), c.subscriptions);

        // The recorder is made before the start-up is answered, so that the single change posted
        // for the subscribe reply is counted.
        NotificationRecorder recorder(t.client.get());
        ASSERT_NO_FATAL_FAILURE(answerStartup(t));
        // The reply lists one speaker for each version. For 3 and 4 the client must leave it out,
        // so the expected size is 0 there and 1 for version 5.
        EXPECT_EQ(t.client->remoteSpeakerList().speakers().size(), c.speakersListed);
        EXPECT_EQ(recorder.named(CWRClientDidChangeNotification).size(), 1);
        EXPECT_TRUE(t.client->canRemoteControl());
        EXPECT_TRUE(t.client->canReverseConnect());

        // A speaker notification the client did not subscribe to is no request it knows.
        t.sender.notify("speakerListChanged", {{"changeType", "add"}, {"speakers", QVariantList{speakerRecord("lid-B", "Den", 1)}}});
        ASSERT_NO_FATAL_FAILURE(settle(t));
        // The column serves as a factor. For version 5 the added "lid-B" gives 1 notification and
        // 2 × 1 speakers; for 3 and 4 both stay 0. As the recorder also saw the start-up, the 1
        // shows that the speakers in the subscribe reply post no notification of this kind.
        EXPECT_EQ(recorder.named(CWRSpeakersDidChangeNotification).size(), c.speakersListed);
        EXPECT_EQ(t.client->remoteSpeakerList().speakers().size(), 2 * c.speakersListed);
    }
}

// Minor version 2 has no subscription from which the client could learn whether the sender can
// connect, so it asks with a request of its own, naming itself by its legacy identifier.
// Disconnecting a speaker is turned down by the client itself.
TEST(CWRClient, ALegacySenderIsAskedWhetherItCanConnectAndNotSubscribed)
{
    ClientAndSender t(2);
    ASSERT_TRUE(t.connect());
    ASSERT_TRUE(t.sender.waitForRequests("canConnectToSpeaker"));
    EXPECT_TRUE(t.client->isLegacyVersion());
    EXPECT_TRUE(t.sender.requestsNamed("subscribe").isEmpty());
    EXPECT_TRUE(t.sender.requestsNamed("getSourceList").isEmpty());
    EXPECT_EQ(t.sender.lastRequest("canConnectToSpeaker").value("data").toMap().value("identifier").toString(),
              t.client->legacyIdentifier());
    EXPECT_FALSE(t.client->disconnectSpeakerWithIdentifier("lid-A"));

    NotificationRecorder recorder(t.client.get());
    t.sender.reply(t.sender.lastRequest("canConnectToSpeaker"), {{"canConnect", true}});
    // This answer alone sets the flag and posts one change; for later versions the same flag comes
    // with the subscribe reply.
    ASSERT_TRUE(testenv::waitUntil([&] { return t.client->canReverseConnect(); }));
    EXPECT_EQ(recorder.named(CWRClientDidChangeNotification).size(), 1);
}

TEST(CWRClient, AVolumeOutsideZeroToOneOrWithoutASpeakerIsNotSent)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    // NaN is in the list because every ordered comparison with it is false: a check written as
    // "below 0 or above 1" would let it through.
    for (double volume : {1.5, -0.01, std::numeric_limits<double>::quiet_NaN()}) {
        t.client->setSpeakerVolume(volume, "lid-A");
    }
    t.client->setSpeakerVolume(0.5, QString());
    EXPECT_TRUE(t.client->pendingRequestIDs().isEmpty());
    // The upper bound itself is allowed. Messages arrive in the order sent, so once this one is
    // there, a count of 1 proves that none of the refused volumes went out before it.
    t.client->setSpeakerVolume(1.0, "lid-A");
    ASSERT_TRUE(t.sender.waitForRequests("setSpeakerVolume"));
    EXPECT_EQ(t.sender.requestsNamed("setSpeakerVolume").size(), 1);
    EXPECT_EQ(t.sender.lastRequest("setSpeakerVolume").value("data").toMap(),
              (QVariantMap{{"longIdentifier", "lid-A"}, {"volume", 1.0}}));
}

TEST(CWRClient, AFailedOperationIsPostedWithItsCodeAndTheSendersMessage)
{
    // One refusal: the request, the sender's reply and what the posted error must then hold. The
    // description depends on the kind of request, the suggestion is the sender's own message, and
    // a reply without a message, as in the "disconnectSpeaker" row, gives "Unknown error".
    struct Case {
        const char *request;
        QVariantMap reply;
        qint64 code;
        QString description;
        QString suggestion;
        QString longIdentifier;
    };
    const std::vector<Case> cases{
        {"connectToSpeaker", {{"success", false}, {"errorMessage", "Busy"}}, 1, "Connect To Speaker Error", "Busy", "lid-A"},
        {"disconnectSpeaker", {{"success", false}}, 2, "Disconnect From Speaker Error", "Unknown error", "lid-A"},
        {"remoteCommand", {{"success", false}, {"errorMessage", "No player"}}, 3, "Remote Control Error", "No player", QString()},
        {"selectSource", {{"success", false}, {"errorMessage", "Gone"}}, 4, "Select Source Error", "Gone", QString()},
        {"setSpeakerVolume", {{"success", false}, {"errorMessage", "Locked"}}, 5, "Set Speaker Volume Error", "Locked", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        ClientAndSender t;
        ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
        NotificationRecorder recorder(t.client.get());
        sendRequest(*t.client, c.request);
        ASSERT_TRUE(t.sender.waitForRequests(c.request));
        // A success first, then the failure: only the failure is posted.
        t.sender.reply(t.sender.lastRequest(c.request), {{"success", true}});
        // The same request is made again, and the wait asks for 2 of them: otherwise lastRequest
        // could still give the first one, whose id has been answered already. Replies are handled
        // in order, so an error wrongly posted for the success would make the count below 2.
        sendRequest(*t.client, c.request);
        ASSERT_TRUE(t.sender.waitForRequests(c.request, 2));
        t.sender.reply(t.sender.lastRequest(c.request), c.reply);
        ASSERT_TRUE(testenv::waitUntil([&] { return !recorder.named(CWRClientErrorNotification).isEmpty(); }));
        const auto errors = recorder.named(CWRClientErrorNotification);
        ASSERT_EQ(errors.size(), 1);
        const Error error = errorOf(errors[0]);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.localizedDescription(), c.description);
        EXPECT_EQ(error.userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString(), c.suggestion);
        EXPECT_TRUE(error.userInfo().value(FNErrorSupressesDetailsDisplay).toBool());
        EXPECT_EQ(errors[0].userInfo.value(CWRClientLongIdentifierUserInfoKey).toString(), c.longIdentifier);
    }

    // A message that is not text is logged, and nothing is posted.
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    NotificationRecorder recorder(t.client.get());
    t.client->remoteControlCommand(SVDodovevazuPlayPause);
    ASSERT_TRUE(t.sender.waitForRequests("remoteCommand"));
    t.sender.reply(t.sender.lastRequest("remoteCommand"), {{"success", false}, {"errorMessage", 12}});
    // Waiting for the request to be taken off the list shows that the reply was handled. Without
    // this the check for no error could pass before the reply had even been read.
    ASSERT_TRUE(testenv::waitUntil([&] { return t.client->pendingRequestIDs().isEmpty(); }));
    EXPECT_TRUE(recorder.named(CWRClientErrorNotification).isEmpty());
}

TEST(CWRClient, MetadataRepliesAndSourceChangesAskForTheSourceListAgain)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    ASSERT_TRUE(t.client->sourceList().has_value());
    EXPECT_EQ(t.client->sourceList()->systemAudio().value(0).friendlyName(), "System-Wide Audio");
    // The start-up has already asked for the list more than once, so the rest of the test counts
    // from here: the change of source brings one more, and switching remote control on again a
    // second.
    const int listsAsked = int(t.sender.requestsNamed("getSourceList").size());

    NotificationRecorder recorder(t.client.get());
    t.sender.send({{"request", "sourceMetadataChanged"}, {"data", QVariantMap{}}});
    // The first metadata request belongs to the start-up, so the one caused by the notification is
    // the second.
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata", 2));
    const QVariantMap asked = t.sender.lastRequest("getSourceMetadata").value("data").toMap();
    // "albumArt" carries a number where "title" carries a plain true, so the two are read with
    // different conversions.
    EXPECT_EQ(asked.value("requestedData").toMap().value("albumArt").toDouble(), 64);
    EXPECT_EQ(asked.value("requestedData").toMap().value("title").toBool(), true);
    EXPECT_EQ(asked.value("scaleFactor").toDouble(), 1);
    t.sender.reply(t.sender.lastRequest("getSourceMetadata"),
                   {{"metadata", QVariantMap{{"sourceName", "Music"}, {"title", "Song B"}, {"remoteControlAvailable", true},
                                             {"trackMetadataAvailable", true}}}});
    ASSERT_TRUE(testenv::waitUntil([&] { return !recorder.named(CWRMetadataDidChangeNotification).isEmpty(); }));
    EXPECT_EQ(t.client->currentMetadata().trackTitle(), "Song B");
    EXPECT_EQ(t.client->currentMetadata().sourceName(), "Music");
    // The source changed from "mpv": the list may have changed with it.
    ASSERT_TRUE(t.sender.waitForRequests("getSourceList", listsAsked + 1));

    // Remote control switched off drops the list; on again asks for it.
    t.sender.notify("remoteControlChangedRequest", {{"canRemoteControl", false}, {"canConnect", true}});
    ASSERT_TRUE(testenv::waitUntil([&] { return !t.client->canRemoteControl(); }));
    // The list is gone altogether, not merely empty, so a caller can tell "no list known" from "a
    // list without sources".
    EXPECT_FALSE(t.client->sourceList().has_value());
    t.sender.notify("remoteControlChangedRequest", {{"canRemoteControl", true}, {"canConnect", true}});
    ASSERT_TRUE(t.sender.waitForRequests("getSourceList", listsAsked + 2));
    // One change for remote control going off and one for it coming back. The metadata reply
    // earlier has a notification of its own and adds nothing here.
    EXPECT_EQ(recorder.named(CWRClientDidChangeNotification).size(), 2);
}

// A sender that lists more speakers than any has is taken up to the list's bound, in one notice
// and over several; what is not taken is logged once for each notice, not once for each speaker.
TEST(CWRClient, TheSpeakersTakenFromASenderAreBounded)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    StderrCapture log;
    QVariantList many;
    for (int i = 0; i < 3000; ++i)
        many << speakerRecord(QStringLiteral("many-%1").arg(i), QStringLiteral("Room %1").arg(i), 0.5);
    t.sender.notify("speakerListChanged", {{"changeType", "add"}, {"speakers", many}});
    t.sender.notify("speakerListChanged", {{"changeType", "add"}, {"speakers", QVariantList{speakerRecord("one-more", "Late", 0.5)}}});
    // A known speaker is still kept current.
    t.sender.notify("speakerVolumeChanged", {{"longIdentifier", "lid-A"}, {"volume", 0.5}});
    ASSERT_NO_FATAL_FAILURE(settle(t));
    // "lid-A" from the start-up holds one of the places, so one speaker fewer than the maximum is
    // taken from the 3000, and the list is full when "one-more" comes.
    EXPECT_EQ(t.client->remoteSpeakerList().speakers().size(), SVSRemoteSpeakerList::kMaximumSpeakers);
    EXPECT_FALSE(t.client->speakerWithIdentifier("one-more"));
    ASSERT_TRUE(t.client->speakerWithIdentifier("lid-A"));
    // 0.5 has an exact binary form, so the float can be compared for equality; a value such as 0.1
    // would need a tolerance.
    EXPECT_EQ(t.client->speakerWithIdentifier("lid-A")->volume(), 0.5f);
    EXPECT_EQ(log.written().count("speakers not taken"), 2) << log.written().left(500).constData();
    // Room again once speakers go. (The question settling asked is answered first: a second one
    // would wait for it.)
    t.sender.reply(t.sender.lastRequest("getSourceMetadata"), {{"metadata", QVariantMap{{"sourceName", "mpv"}}}});
    // Removing "lid-A" frees exactly one place, which the next notice fills with the speaker that
    // was refused before. This shows that a refusal is not remembered.
    t.sender.notify("speakerListChanged", {{"changeType", "remove"}, {"speakers", QVariantList{QVariantMap{{"longIdentifier", "lid-A"}}}}});
    t.sender.notify("speakerListChanged", {{"changeType", "add"}, {"speakers", QVariantList{speakerRecord("one-more", "Late", 0.5)}}});
    ASSERT_NO_FATAL_FAILURE(settle(t));
    EXPECT_TRUE(t.client->speakerWithIdentifier("one-more"));
}

// Seven notices go out and five count: the added speaker, the volume 0.75, the connection, the new
// name and the removal. The unchanged volume and the unknown change type "replace" must post
// nothing.
TEST(CWRClient, SubscribedNotificationsKeepTheSpeakerListCurrent)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    NotificationRecorder recorder(t.client.get());
    t.sender.notify("speakerListChanged", {{"changeType", "add"}, {"speakers", QVariantList{speakerRecord("lid-B", "Den", 1)}}});
    t.sender.notify("speakerVolumeChanged", {{"longIdentifier", "lid-A"}, {"volume", 0.25}}); // the same volume
    t.sender.notify("speakerVolumeChanged", {{"longIdentifier", "lid-A"}, {"volume", 0.75}});
    t.sender.notify("speakerConnectedChanged", {{"longIdentifier", "lid-B"}, {"connected", true}});
    t.sender.notify("speakerNameChanged", {{"longIdentifier", "lid-B"}, {"name", "Study"}});
    t.sender.notify("speakerListChanged", {{"changeType", "replace"}, {"speakers", QVariantList{}}});
    t.sender.notify("speakerListChanged", {{"changeType", "remove"}, {"speakers", QVariantList{QVariantMap{{"longIdentifier", "lid-A"}}}}});
    ASSERT_NO_FATAL_FAILURE(settle(t));

    const auto changes = recorder.named(CWRSpeakersDidChangeNotification);
    ASSERT_EQ(changes.size(), 5);
    // Index 1 is the second change, after "lid-B" was added. Finding 0.75 here shows that the
    // notice repeating 0.25 was passed over, and that the notification hands on the sender's data
    // as it came.
    EXPECT_EQ(changes[1].userInfo, (QVariantMap{{"longIdentifier", "lid-A"}, {"volume", 0.75}}));
    // Of the two speakers "lid-A" was removed and "lid-B" stays. Had "replace" with its empty list
    // been obeyed, nothing would be left.
    ASSERT_EQ(t.client->remoteSpeakerList().speakers().size(), 1);
    const auto study = t.client->speakerWithIdentifier("lid-B");
    ASSERT_TRUE(study);
    EXPECT_EQ(study->name(), "Study");
    EXPECT_TRUE(study->isConnected());
    EXPECT_FALSE(t.client->speakerWithIdentifier("lid-A"));
}

namespace {

/// Everything the sender sent before has been handled once the client refuses a request sent after
/// it (messages are handled in order), without asking the client for anything else.
void roundTrip(ClientAndSender &t, const QString &id)
{
    // The id must be new within a test: the sender keeps everything it received, so an id used
    // before would be found at once and the wait would prove nothing. Unlike settle, this leaves
    // no question pending and works while a metadata question is waiting.
    t.sender.send({{"request", "noSuchThing"}, {"requestID", id}});
    ASSERT_TRUE(testenv::waitUntil([&] {
        return std::any_of(t.sender.received.begin(), t.sender.received.end(),
                           [&](const QVariantMap &m) { return m.value("replyID") == id; });
    })) << "no answer to " << id.toStdString();
}

// The whole body of a metadata reply, with the "metadata" level around it. A test that wants to
// add a picture takes the inner map out and wraps it again.
QVariantMap metadataTitled(const QString &title)
{
    return {{"metadata", QVariantMap{{"title", title}, {"remoteControlAvailable", true}, {"trackMetadataAvailable", true}}}};
}

} // namespace

// A sender that says "changed" over and over is asked once while a question waits, and once more
// after its answer, for what is newest; nothing piles up.
TEST(CWRClient, MetadataChangesWhileAQuestionWaitsAreAskedOnceAfterIt)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    const int before = int(t.sender.requestsNamed("getSourceMetadata").size());
    for (int i = 0; i < 2000; ++i)
        t.sender.send({{"request", "sourceMetadataChanged"}});
    ASSERT_NO_FATAL_FAILURE(roundTrip(t, "m1"));
    // The first of the 2000 changes sends a question, and the other 1999 arrive while it waits and
    // are remembered as one. The round trip makes sure that all of them were handled before this
    // is counted.
    EXPECT_EQ(t.sender.requestsNamed("getSourceMetadata").size(), before + 1);
    EXPECT_EQ(t.client->pendingRequestIDs().size(), 1);

    t.sender.reply(t.sender.lastRequest("getSourceMetadata"), metadataTitled("First"));
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata", before + 2)) << "the changes after the question are not asked for";
    t.sender.reply(t.sender.lastRequest("getSourceMetadata"), metadataTitled("Newest"));
    ASSERT_NO_FATAL_FAILURE(roundTrip(t, "m2"));
    // The second answer brings no third question: what was remembered is used up once it has been
    // asked. The round trip before this gives a wrong extra request time to show itself.
    EXPECT_EQ(t.sender.requestsNamed("getSourceMetadata").size(), before + 2);
    EXPECT_EQ(t.client->currentMetadata().trackTitle(), "Newest");
    EXPECT_FALSE(t.client->pendingRequestIDs().contains(t.sender.lastRequest("getSourceMetadata").value("requestID").toString()));

    // A question that times out lets the next one go as well.
    t.sender.send({{"request", "sourceMetadataChanged"}});
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata", before + 3));
    t.sender.send({{"request", "sourceMetadataChanged"}});
    ASSERT_NO_FATAL_FAILURE(roundTrip(t, "m3"));
    // The second change is noted behind the unanswered question. At 15 s that question times out,
    // and this, like an answer, must send the one held back; otherwise a single lost reply would
    // end metadata updates for good.
    t.clock.advance(15);
    EXPECT_TRUE(t.sender.waitForRequests("getSourceMetadata", before + 4));
}

// However many requests the application makes while the sender answers none, no more than the
// bound wait; the rest are not sent.
TEST(CWRClient, RequestsLeftWaitingAreBounded)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    StderrCapture log;
    int sent = 0;
    for (int i = 0; i < 3 * CWRClient::kMaximumPendingRequests; ++i)
        sent += t.client->connectToSpeakerWithIdentifier("lid-A") ? 1 : 0;
    EXPECT_EQ(sent, CWRClient::kMaximumPendingRequests);
    EXPECT_EQ(t.client->pendingRequestIDs().size(), CWRClient::kMaximumPendingRequests);
    // The refusal of an unknown request still goes out although every place is taken, since an
    // answer waits for nothing. It also shows that the sender has by now received all the requests
    // that were sent before it.
    ASSERT_NO_FATAL_FAILURE(roundTrip(t, "m1"));
    EXPECT_EQ(t.sender.requestsNamed("connectToSpeaker").size(), CWRClient::kMaximumPendingRequests);
    // An answer frees a place.
    t.sender.reply(t.sender.lastRequest("connectToSpeaker"), {{"success", true}});
    EXPECT_TRUE(testenv::waitUntil([&] { return t.client->pendingRequestIDs().size() < CWRClient::kMaximumPendingRequests; }));
    EXPECT_TRUE(t.client->connectToSpeakerWithIdentifier("lid-A"));
}

// Pictures are decoded away from the thread that runs the windows; a reply that came later is what
// stays, even when it carries no picture and the one before it is still being decoded.
TEST(CWRClient, MetadataWithPicturesIsDecodedAwayAndTheNewestReplyStays)
{
    ClientAndSender t;
    ASSERT_NO_FATAL_FAILURE(connectAnswered(t));
    NotificationRecorder recorder(t.client.get());
    QImage cover(512, 512, QImage::Format_RGB32);
    cover.fill(Qt::magenta);
    // The inner map is taken out so that the picture lies beside the title, where the client looks
    // for it.
    QVariantMap withCover = metadataTitled("Covered").value("metadata").toMap();
    withCover.insert("albumArt", pngBase64(cover));

    t.sender.send({{"request", "sourceMetadataChanged"}});
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata", 2));
    t.sender.reply(t.sender.lastRequest("getSourceMetadata"), {{"metadata", withCover}});
    ASSERT_TRUE(testenv::waitUntil([&] { return !recorder.named(CWRMetadataDidChangeNotification).isEmpty(); }));
    EXPECT_EQ(t.client->currentMetadata().trackTitle(), "Covered");
    // PNG loses nothing and the cover has one colour throughout, so the pixel matches exactly,
    // even if the picture was scaled on the way.
    EXPECT_EQ(t.client->currentMetadata().albumArt().pixelColor(5, 5), QColor(Qt::magenta));

    // Two replies back to back: the first still decoding when the second, plain one arrives.
    t.sender.send({{"request", "sourceMetadataChanged"}});
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata", 3));
    // Kept as a copy, because the reply goes out only after another change has been sent, and the
    // test must answer this very question.
    const QVariantMap first = t.sender.lastRequest("getSourceMetadata");
    t.sender.send({{"request", "sourceMetadataChanged"}});
    // The change has to be noted while the question is still open. Then the answer to it makes the
    // client ask again at once, and the second reply can overtake the decoding of the first.
    ASSERT_NO_FATAL_FAILURE(roundTrip(t, "m1"));
    withCover.insert("title", "Older");
    t.sender.reply(first, {{"metadata", withCover}});
    ASSERT_TRUE(t.sender.waitForRequests("getSourceMetadata", 4));
    t.sender.reply(t.sender.lastRequest("getSourceMetadata"), metadataTitled("Plain"));
    ASSERT_TRUE(testenv::waitUntil([&] { return t.client->currentMetadata().trackTitle() == "Plain"; }));
    ASSERT_NO_FATAL_FAILURE(roundTrip(t, "m2"));
    // The condition never holds, so this simply waits 300 ms, time for the older picture to finish
    // decoding and, if the client let it, to replace the newer title. The result is left unused on
    // purpose.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(t.client->currentMetadata().trackTitle(), "Plain") << "an older reply landed last";
    // The plain reply replaces the metadata as a whole: the cover shown before it must not live on
    // under the new title.
    EXPECT_TRUE(t.client->currentMetadata().albumArt().isNull());
}
