// The program on a machine whose every core is busy with ordinary work, more than it can run at
// once: two minutes of the system
// output reach shairport-sync bit for bit, without a gap. Desktop machines are often that loaded
// (a build, a video call), and a receiver that misses its packets' times or syncs drops about
// two seconds of audio each time it has to start over.

#include "ReceiverPlayback.h"
#include "ScriptingTestProgram.h"
#include "support/BusyCores.h"

#include <gtest/gtest.h>

using namespace apptest;
using audiotest::BusyCores;

TEST_F(ScriptingEndToEnd, TwoMinutesWithEveryCoreBusyReachTheReceiverWithoutAGap)
{
    peers::ShairportReceiver receiver({.name = "Loaded Receiver", .port = 7610, .udpPortBase = 7620});
    const QString path = startWithReceiver(receiver);
    ASSERT_FALSE(path.isEmpty()) << "the receiver is not listed";
    chooseSystemAudio();
    ASSERT_EQ(gdbus({"--object-path", path, "--method", kSpeaker + ".Connect", ""}).exitCode, 0);

    // A load of about 20 on 8 cores, where receivers have been heard to drop out.
    BusyCores load(2.5);
    apptest::expectReceiverPlaysSignal(receiver, 120);
    if (HasFailure())
        ADD_FAILURE() << "the receiver's log ends:\n" << receiver.log().right(4000).toStdString();
}
