// Both ends of the sample ports in one process: round trips, one-way blocks, time-outs and late
// answers, names taken and given back, and what the receiver refuses to touch.

#include "Shared/KSAUMessagePortRecieve.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUPortAddress.h"
#include "Shared/KSAUSampleRegion.h"

#include "SamplePortTestSupport.h"
#include "Shared/KSAUSampleBlockSocket.h"
#include "StderrCapture.h"
#include "TestEnv.h"
#include "virirez/FNDebugCenter.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace samplePortTest;

namespace {

// A callback that doubles every sample and counts blocks.
struct Doubler
{
    // The callback runs on the receiver's thread while the test reads these fields from its own,
    // hence the atomics.
    std::atomic<int> blocks{0};
    std::atomic<int> lastChannels{0}, lastFrames{0};
    std::atomic<double> lastRate{0};

    // The returned function holds a bare pointer to this object, so the Doubler must stay in
    // place, neither moved nor destroyed, for as long as a receiver may still call it.
    KSAUMessagePortRecieve::Callback callback()
    {
        return [this](float *samples, int32_t channels, int32_t frames, double rate) {
            // The product is taken in 64 bits, so two large 32-bit counts cannot overflow before
            // the comparison.
            for (int64_t i = 0; i < int64_t(channels) * frames; ++i)
                samples[i] *= 2;
            lastChannels = channels;
            lastFrames = frames;
            lastRate = rate;
            // Counted last: a test that sees the new count also finds the samples doubled and the
            // shape and rate stored.
            ++blocks;
        };
    }
};

// A receiver that doubles, and a sender to it.
struct DoublingPair
{
    // The receiver has to exist first, since looking up a name nobody has taken gives no sender.
    // Either pointer may end up null, and tests check ready() before using them.
    explicit DoublingPair(const char *what) : name(uniqueName(what))
    {
        receiver = KSAUMessagePortRecieve::initWithPortName(name);
        if (receiver)
            receiver->resume(doubler.callback());
        sender = KSAUMessagePortSend::initWithPortName(name);
    }
    bool ready() const { return receiver && sender; }

    QString name;
    // Declared before the receiver and so destroyed after it: members go in reverse order, and the
    // callback points into this object.
    Doubler doubler;
    std::shared_ptr<KSAUMessagePortRecieve> receiver;
    std::shared_ptr<KSAUMessagePortSend> sender;
};

// Polls every 2 ms until the predicate holds or the deadline passes. The predicate is asked before
// the clock, so a condition that already holds succeeds even with a time-out of zero. The steady
// clock keeps changes of the system time out of it.
bool waitFor(const std::function<bool()> &predicate, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace

TEST(SamplePorts, RoundTripProcessesTheBlockInPlace)
{
    DoublingPair pair("roundtrip");
    ASSERT_TRUE(pair.ready());
    // The names bind to the members in their order of declaration, so reordering the fields of
    // DoublingPair would silently change what each one means here.
    const auto &[name, doubler, receiver, sender] = pair;
    EXPECT_TRUE(sender->isValid());
    EXPECT_EQ(sender->portName(), name);

    // Several shapes through the same connection, including the largest block.
    struct Shape { int32_t channels, frames; };
    // The last shape is 64 x 65536 = 4,194,304 floats, or 16 MiB. Its largest doubled value,
    // 8,388,608, is below 2^24, so a float still holds it exactly and the comparisons can be
    // strict.
    for (const Shape shape : {Shape{2, 128}, Shape{8, 4096}, Shape{1, 1}, Shape{64, 65536}}) {
        std::vector<float> samples = ramp(size_t(shape.channels) * size_t(shape.frames));
        ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), shape.channels, shape.frames, 48000))
            << shape.channels << "x" << shape.frames;
        EXPECT_EQ(samples.front(), 2.0f);
        // The ramp starts at 1 and climbs by 1, so its last value equals its length: for 2 x 128
        // that is 256, and 512 after doubling. First and last together show that the whole block
        // came back.
        EXPECT_EQ(samples.back(), 2.0f * float(samples.size()));
        EXPECT_EQ(doubler.lastChannels, shape.channels);
        EXPECT_EQ(doubler.lastFrames, shape.frames);
        EXPECT_EQ(doubler.lastRate, 48000.0);
    }
    // A default-constructed id stands for no thread. It differs while the receiver runs, and must
    // be back to the default as soon as invalidate() returns to this thread.
    EXPECT_NE(receiver->thread(), std::thread::id());
    receiver->invalidate();
    EXPECT_EQ(receiver->thread(), std::thread::id());
    EXPECT_FALSE(receiver->isValid());
}

TEST(SamplePorts, OneWaySendLeavesTheSamplesAndTheReceiverStillProcesses)
{
    const QString name = uniqueName("oneway");
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(receiver);
    std::atomic<float> seen{0};
    receiver->resume([&](float *samples, int32_t, int32_t, double) {
        seen = samples[0];
        // Written into the block the receiver works on. The caller's vector must still hold 7,
        // because a one-way send brings nothing back.
        samples[0] = -1;
    });
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);
    std::vector<float> samples = ramp(2 * 2048, 7);
    // A time-out of zero makes the send one-way: it reports whether the block went out and does
    // not wait for an answer.
    EXPECT_TRUE(sender->sendMessageWithTimeoutSeconds(0, samples.data(), 2, 2048, 44100));
    EXPECT_EQ(samples[0], 7.0f);
    ASSERT_TRUE(waitFor([&] { return seen == 7.0f; }));
    // The block's slot came back free: more one-way blocks than slots all go.
    for (int i = 0; i < 3 * int(KSAUSampleRegion::slotCount); ++i) {
        EXPECT_TRUE(sender->sendMessageWithTimeoutSeconds(0, samples.data(), 2, 2048, 44100)) << i;
        // The pause lets the receiver finish a block and free its slot. Without it the loop could
        // run ahead of the receiver and find every slot taken.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(sender->isValid());
}

TEST(SamplePorts, LateReplyIsDroppedAndTheNextBlockGetsItsOwnAnswer)
{
    const QString name = uniqueName("late");
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(receiver);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> blocks{0};
    receiver->resume([&](float *samples, int32_t channels, int32_t frames, double) {
        // Only the first block is held, until the test releases it. The count rises before the
        // wait, so later blocks find it above zero and pass straight through.
        if (blocks++ == 0) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        }
        for (int64_t i = 0; i < int64_t(channels) * frames; ++i)
            samples[i] += 1000;
    });
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);

    std::vector<float> first = ramp(2 * 64, 1);
    // The callback is still blocked when the 50 ms run out. That is a failed send but not a broken
    // connection, so the sender must remain valid.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(0.05, first.data(), 2, 64, 44100));
    EXPECT_EQ(first, ramp(2 * 64, 1)) << "a timed-out block leaves the caller's samples";
    EXPECT_TRUE(sender->isValid());
    {
        // The flag is set under the mutex that the waiting callback uses to read it, so the
        // wake-up cannot slip in between its check and its sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // The count already stands at 1 once the callback has been entered, so this shows that the
    // first block was picked up. The pause after it leaves time for that block to be processed and
    // answered.
    ASSERT_TRUE(waitFor([&] { return blocks == 1; }));
    std::this_thread::sleep_for(50ms); // the late answer is now waiting on the connection

    // The ranges are kept apart on purpose. The first block would come back as 1001 to 1128, while
    // this one runs from 500 to 627 and must come back as 1500 to 1627, so a mix-up shows in the
    // values.
    std::vector<float> second = ramp(2 * 64, 500);
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, second.data(), 2, 64, 44100));
    EXPECT_EQ(second.front(), 1500.0f) << "the answer to the first block must not be taken for the second";
    EXPECT_EQ(second.back(), 1500.0f + 127);
}

TEST(SamplePorts, ReceiverThatNeverAnswersTimesOutAndTheSenderStaysValid)
{
    const QString name = uniqueName("mute");
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(receiver);
    // Never resumed: blocks queue up unread.
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    // A sender can be had before resume() is called: the name is taken as soon as the receiver
    // exists.
    ASSERT_TRUE(sender);
    std::vector<float> samples = ramp(256);
    // Nobody reads the block, so the full 0.1 s passes. The samples must be untouched afterwards,
    // and the connection still counts as good.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(0.1, samples.data(), 2, 128, 44100));
    EXPECT_EQ(samples, ramp(256));
    EXPECT_TRUE(sender->isValid());
}

TEST(SamplePorts, SendToAnInvalidatedReceiverRebuildsAndFindsItsSuccessor)
{
    DoublingPair pair("successor");
    ASSERT_TRUE(pair.ready());
    // The name and the sender are kept apart from the pair, whose receiver is about to be given up
    // while the sender lives on.
    const QString name = pair.name;
    const auto sender = pair.sender;
    std::vector<float> samples = ramp(4);
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 2, 44100));

    pair.receiver->invalidate();
    pair.receiver.reset();
    // The successor takes the name before the next send. The failing send starts the new look-up,
    // which then has a receiver to find.
    const auto successor = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(successor) << "an invalidated receiver gives its name back";
    Doubler successorDoubler;
    successor->resume(successorDoubler.callback());

    samples = ramp(4);
    // This send still goes to the old connection and fails although the successor is already
    // listening. It is what makes the sender notice that its receiver is gone.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 2, 44100));
    // Rebuilt off the sending thread, which may be an audio thread.
    EXPECT_TRUE(testenv::waitUntil([&] { return sender->isValid(); }, std::chrono::seconds(10)))
        << "rebuilt by a new look-up of the name";
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 2, 44100));
    // The ramp 1 to 4 was doubled exactly once, so the failed send left the samples as they were.
    EXPECT_EQ(samples, (std::vector<float>{2, 4, 6, 8}));
    // A count of one also shows that the failed block was not sent again after the rebuild.
    EXPECT_EQ(successorDoubler.blocks, 1);
}

TEST(SamplePorts, SenderStaysInvalidWhenNoReceiverCameBack)
{
    DoublingPair pair("gone");
    ASSERT_TRUE(pair.ready());
    const auto sender = pair.sender;
    // Dropping the last reference destroys the receiver without an explicit invalidate(), and no
    // other one takes the name.
    pair.receiver.reset();
    std::vector<float> samples = ramp(4);
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(1, samples.data(), 2, 2, 44100));
    EXPECT_FALSE(sender->isValid());
    // A second send must fail just the same: an invalid sender whose name has no receiver does not
    // recover by being used again.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(1, samples.data(), 2, 2, 44100));
}

TEST(SamplePorts, InvalidatingFromTheReceiveThreadDoesNotWait)
{
    // Waiting for itself would end in the half-second time-out and its log line.
    FNDebugCenter::sharedCenter().setDebuggerActive(QStringLiteral("Audio Unit"), true);
    // Capturing starts after the log category is switched on. With the category off, the check for
    // the time-out line at the end could pass without proving anything.
    StderrCapture capture;
    const QString name = uniqueName("self");
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(receiver);
    std::atomic<bool> returned{false};
    std::atomic<bool> stillOnThread{false};
    // The receiver is captured by reference. A copy of the shared pointer inside its own callback
    // could keep the receiver alive for good.
    receiver->resume([&](float *, int32_t, int32_t, double) {
        receiver->invalidate();
        // The thread is still inside this callback, so the receiver must go on naming it even
        // though it has just been invalidated.
        stillOnThread = receiver->thread() == std::this_thread::get_id();
        returned = true;
    });
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);
    std::vector<float> samples = ramp(2);
    // The result does not matter here; the block only serves to get the callback called.
    sender->sendMessageWithTimeoutSeconds(0, samples.data(), 1, 2, 44100);
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    EXPECT_TRUE(stillOnThread);
    EXPECT_FALSE(receiver->isValid());
    // The thread can end only after the callback has returned, so the id is cleared some time
    // later and has to be waited for.
    ASSERT_TRUE(waitFor([&] { return receiver->thread() == std::thread::id(); }));
    FNDebugCenter::sharedCenter().setDebuggerActive(QStringLiteral("Audio Unit"), false);
    EXPECT_FALSE(capture.text().contains("timed out waiting for thread exit"));
}

TEST(SamplePorts, NamesAreTakenOnceAndUnknownNamesHaveNoSender)
{
    const QString name = uniqueName("names");
    EXPECT_FALSE(KSAUMessagePortSend::initWithPortName(name));
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(receiver);
    EXPECT_FALSE(KSAUMessagePortRecieve::initWithPortName(name)) << "a live receiver keeps its name";

    // A name whose file was left behind by a receiver that died is taken over.
    const QString stale = uniqueName("stale");
    {
        KSAUPortAddress address(stale);
        ASSERT_EQ(address.error(), 0);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        // Binding a Unix socket to a path creates a file there, and closing the socket does not
        // remove it. This is the state a receiver leaves behind when its process dies.
        ASSERT_EQ(bind(fd, address.address(), address.addressLength()), 0);
        close(fd); // the file stays, nobody listens
    }
    EXPECT_TRUE(KSAUMessagePortRecieve::initWithPortName(stale));
}

TEST(SamplePorts, NamesStayInsideThePrivateFolder)
{
    // Any name maps to one file name without a path separator; plain names are kept as they are.
    EXPECT_EQ(KSAUPortAddress::fileName(QStringLiteral("com.rizudoza.Zedareze.audioUnitVisualizerTap.ABC")),
              QByteArray("com.rizudoza.Zedareze.audioUnitVisualizerTap.ABC"));
    // These names hold separators, mean the parent folder, are empty, are longer than a socket
    // address can take, or go beyond ASCII. Each becomes a file name that begins with '#', which
    // sets it apart from a plain name kept as it is.
    for (const QString &name : {QStringLiteral("../../etc/passwd"), QStringLiteral(".."), QStringLiteral("a/b"),
                                QStringLiteral(""), QString(200, QLatin1Char('x')), QStringLiteral("ünï")}) {
        const QByteArray file = KSAUPortAddress::fileName(name);
        EXPECT_FALSE(file.contains('/')) << qPrintable(name);
        EXPECT_TRUE(file.startsWith('#')) << qPrintable(name);
        EXPECT_NE(file, "..");
    }
    // The mapping must keep different names different, or two ports would meet in one file.
    EXPECT_NE(KSAUPortAddress::fileName(QStringLiteral("a/b")), KSAUPortAddress::fileName(QStringLiteral("a/c")));

    // A live receiver with a name that tries to climb out makes sure the folder is there before
    // its mode and owner are looked at.
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(QStringLiteral("../escape-") + QUuid::createUuid().toString());
    ASSERT_TRUE(receiver);
    struct stat status = {};
    ASSERT_EQ(stat(KSAUPortAddress::directoryPath().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
}

TEST(SamplePorts, ReceiverDropsMalformedBlocksAndForeignRegions)
{
    const QString name = uniqueName("malformed");
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(receiver);
    Doubler doubler;
    receiver->resume(doubler.callback());

    // A hand-made connection can carry blocks that the real sender would refuse to send.
    const int fd = connectByHand(name);
    ASSERT_GE(fd, 0);
    KSAUSampleRegion region;
    ASSERT_EQ(region.create(), 0);

    // True when the whole message went out. A descriptor of -1 sends the block without a region,
    // and MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would end
    // the test process.
    auto sendBlock = [&](const KSAUSampleBlockMessage &block, int passFd) {
        return KSAUSendSampleBlock(fd, block, passFd, MSG_NOSIGNAL) == ssize_t(KSAUSampleBlockMessageSize);
    };
    // Slot 1 with 2 channels of 16 frames: 32 floats, or 128 bytes.
    auto good = [] { return goodBlock(1, 2, 16); };

    // A block before any region, then a region the sender could still shrink: neither is touched.
    EXPECT_TRUE(sendBlock(good(), -1));
    struct Case { const char *what; std::function<void(KSAUSampleBlockMessage &)> spoil; };
    // Each case breaks one rule and keeps the rest consistent, so that no other check hides the
    // one meant. With 65 channels, for example, the byte count becomes 65 x 16 x 4 = 4160 to
    // match, and the slot past the end gets the offset that belongs to it.
    const std::vector<Case> cases = {
        {"size not channels x frames x 4", [](auto &b) { b.sampleBytes = 100; }},
        {"no channels", [](auto &b) { b.channels = 0; b.sampleBytes = 0; }},
        {"65 channels", [](auto &b) { b.channels = 65; b.sampleBytes = 65 * 16 * 4; }},
        {"65537 frames", [](auto &b) { b.frames = 65537; b.sampleBytes = 2 * 65537 * 4; }},
        {"NaN rate", [](auto &b) { b.rate = std::nan(""); }},
        {"infinite rate", [](auto &b) { b.rate = INFINITY; }},
        {"negative rate", [](auto &b) { b.rate = -44100; }},
        {"slot outside the region", [](auto &b) { b.slot = KSAUSampleRegion::slotCount; b.sampleOffset = KSAUSampleRegion::slotOffset(b.slot); }},
        {"offset not the slot's", [](auto &b) { b.sampleOffset += 4; }},
        {"header bits", [](auto &b) { b.headerBits = 0x1413; }},
        {"message size", [](auto &b) { b.messageSize = 72; }},
    };
    // The region travels with this message and is kept although the block itself is dropped: the
    // blocks after it are sent without a descriptor, and the good one among them is processed.
    ASSERT_TRUE(sendBlock([&] { auto b = good(); b.rate = std::nan(""); return b; }(), region.fd()));
    for (const Case &c : cases) {
        KSAUSampleBlockMessage block = good();
        c.spoil(block);
        // A successful send only shows that the message left. That the block was dropped follows
        // from the single answer and the count of one further down.
        EXPECT_TRUE(sendBlock(block, -1)) << c.what;
    }
    // Then a good block: the only one processed and answered.
    std::fill_n(region.slotSamples(1), 32, 3.0f);
    // The samples are written first, then the slot is marked as lent. The receiver hands it back
    // when done, which the test checks by asking whether the slot is free.
    region.lendSlot(1);
    KSAUSampleBlockMessage last = good();
    // A number of its own, so the answer can be told from one to any of the spoiled blocks.
    last.sequence = 99;
    ASSERT_TRUE(sendBlock(last, -1));
    uint8_t reply[KSAUSampleBlockReceiveBufferSize];
    pollfd wait{fd, POLLIN, 0};
    // Bounded, so the recv below cannot hang. Dropped blocks get no answer, so the first message
    // to arrive must be the one numbered 99.
    ASSERT_EQ(poll(&wait, 1, 10000), 1);
    const ssize_t received = recv(fd, reply, sizeof reply, 0);
    ASSERT_EQ(received, ssize_t(KSAUSampleBlockMessageSize));
    const auto answer = KSAUSampleBlockMessage::decode(std::span<const uint8_t>(reply, size_t(received)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sequence, 99u);
    EXPECT_EQ(answer->replyPort, 0u);
    EXPECT_EQ(doubler.blocks, 1);
    // The last of the 32 samples, 3 doubled to 6, read directly from the shared memory: the answer
    // carries only the description of the block.
    EXPECT_EQ(region.slotSamples(1)[31], 6.0f);
    EXPECT_TRUE(region.isSlotFree(1));

    // A region whose size is not sealed is refused, and the connection with it.
    const int loose = memfd_create("loose", MFD_CLOEXEC);
    // The file has the right length, so the lack of seals is the only reason to refuse it.
    // Touching mapped pages beyond the end of a file that has shrunk raises SIGBUS, which a sealed
    // size rules out.
    ASSERT_EQ(ftruncate(loose, off_t(KSAUSampleRegion::regionBytes)), 0);
    ASSERT_TRUE(sendBlock(good(), loose));
    // The message in flight holds its own reference to the file, so the local descriptor can go at
    // once.
    close(loose);
    ASSERT_EQ(poll(&wait, 1, 10000), 1);
    EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 0) << "the receiver hangs up on a region it cannot trust";
    EXPECT_EQ(doubler.blocks, 1);
    close(fd);
}

namespace {

/// A receiver made by hand: takes the first block with its region and answers it as the test
/// says, writing into the block's slot as it goes.
struct RawReceiver
{
    // Any failed step leaves the listener at -1, which is what a test checks before it goes on.
    explicit RawReceiver(const QString &name)
    {
        KSAUPortAddress address(name);
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (address.error() != 0 || listener < 0 || bind(listener, address.address(), address.addressLength()) != 0
            || listen(listener, 1) != 0) {
            close(listener);
            listener = -1;
        }
    }
    // Joins before closing: the thread sets and uses the peer descriptor, and destroying a thread
    // object that can still be joined would end the program.
    ~RawReceiver()
    {
        if (thread.joinable())
            thread.join();
        if (peer >= 0)
            close(peer);
        if (listener >= 0)
            close(listener);
    }

    /// On a thread of its own: accepts, takes the first block and its region, then `answer`.
    void serve(std::function<void(const KSAUSampleBlockMessage &, KSAUSampleRegion &, int)> answer)
    {
        // The answer function is copied into the thread because the parameter is gone once serve()
        // returns. The object itself is held by pointer and must stay put until its destructor has
        // joined the thread.
        thread = std::thread([this, answer] {
            peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                return;
            uint8_t bytes[KSAUSampleBlockReceiveBufferSize];
            // Room for exactly one descriptor, aligned so that the control header can be read in
            // place.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            iovec io{bytes, sizeof bytes};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t received = recvmsg(peer, &message, MSG_CMSG_CLOEXEC);
            const cmsghdr *rights = CMSG_FIRSTHDR(&message);
            if (received <= 0 || !rights || rights->cmsg_type != SCM_RIGHTS)
                return;
            int fd = -1;
            // Copied byte by byte, since the data part of a control message need not be aligned
            // for an int.
            std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
            const auto block = KSAUSampleBlockMessage::decode(std::span<const uint8_t>(bytes, size_t(received)));
            KSAUSampleRegion region;
            // The order counts: the block must decode and the region must be mapped before the
            // block can be checked against it. Only then may the answer function index the slot.
            if (!block || region.adopt(fd) != 0 || !region.contains(*block))
                return;
            answer(*block, region, peer);
        });
    }

    // -1 stands for no descriptor. The peer is written on the serving thread and read by the
    // destructor only after the join.
    int listener = -1;
    int peer = -1;
    std::thread thread;
};

} // namespace

// Only the answer that carries the block's own sequence number is taken: one that names the same
// slot and shape but another block's number says nothing of this block's samples.
TEST(SamplePorts, AnAnswerWithAnotherSequenceNumberIsNotTakenForTheBlock)
{
    const QString name = uniqueName("sequence");
    RawReceiver receiver(name);
    ASSERT_GE(receiver.listener, 0);
    receiver.serve([](const KSAUSampleBlockMessage &block, KSAUSampleRegion &region, int peer) {
        float *samples = region.slotSamples(block.slot);
        const int32_t count = block.channels * block.frames;
        // First an answer numbered as the block before, while the slot still holds the input...
        KSAUSampleBlockMessage stale = block;
        stale.replyPort = 0;
        // Slot, shape and rate stay those of the real block; only the number differs, so nothing
        // else can give the answer away as wrong.
        stale.sequence = block.sequence - 1;
        KSAUSendSampleBlock(peer, stale, -1, MSG_NOSIGNAL);
        // Gives the sender time to read the wrong answer while the slot still holds 1 to 128. Were
        // it accepted, the caller would get those values back undoubled.
        std::this_thread::sleep_for(50ms);
        // ... then the block processed, and its own answer.
        for (int32_t i = 0; i < count; ++i)
            samples[i] *= 2;
        // The samples are finished before the slot is freed and the answer sent, because the
        // sender may read the slot as soon as that answer arrives.
        region.freeSlot(block.slot);
        KSAUSampleBlockMessage answer = block;
        answer.replyPort = 0;
        KSAUSendSampleBlock(peer, answer, -1, MSG_NOSIGNAL);
    });
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);

    std::vector<float> samples = ramp(2 * 64, 1);
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 64, 44100));
    EXPECT_EQ(samples, [] {
        std::vector<float> doubled = ramp(2 * 64, 1);
        for (float &sample : doubled)
            sample *= 2;
        return doubled;
    }()) << "the block was taken back before it was processed";
    EXPECT_EQ(sender->lateReplies(), 1u) << "the other block's answer counts as a late one";
}

TEST(SamplePorts, SenderRefusesShapesOutsideTheLimits)
{
    DoublingPair pair("limits");
    ASSERT_TRUE(pair.ready());
    const auto &[name, doubler, receiver, sender] = pair;
    std::vector<float> samples(8, 1.0f);
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(1, samples.data(), 0, 4, 44100));
    // 65 channels of one frame would need 65 floats, but the vector holds 8, so the refusal has to
    // come before any sample is read.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(1, samples.data(), 65, 1, 44100));
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(1, samples.data(), 2, 4, std::nan("")));
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(1, nullptr, 2, 4, 44100));
    // A refused shape is the caller's mistake and must not cost the connection; the count of zero
    // shows that no block reached the receiver.
    EXPECT_TRUE(sender->isValid());
    EXPECT_EQ(doubler.blocks, 0);
}

TEST(SamplePortsStress, ManySendersManyBlocks)
{
    constexpr int pairs = 4;
    constexpr int blocksEach = 1500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int p = 0; p < pairs; ++p) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. Every thread passes the same word, and uniqueName() has to turn it into a separate
        // port name for each.
        threads.emplace_back([&, p] {
            DoublingPair pair("stress");
            if (!pair.ready()) {
                ++failures;
                return;
            }
            const auto &[name, doubler, receiver, sender] = pair;
            const int32_t channels = p % 2 ? 8 : 2;
            // The four threads use 2 x 128, 8 x 256, 2 x 512 and 8 x 128.
            const int32_t frames = 128 << (p % 3);
            for (int i = 0; i < blocksEach; ++i) {
                std::vector<float> samples = ramp(size_t(channels) * size_t(frames), float(i));
                // A generous time-out: a loaded machine may stall a thread, never lose a block.
                const bool oneWay = i % 10 == 9;
                // Block i starts its ramp at i. For i = 3 with 256 samples it runs from 3 to 258
                // and must come back as 6 to 516. One-way blocks are checked only for having been
                // sent.
                if (!sender->sendMessageWithTimeoutSeconds(oneWay ? 0 : 10, samples.data(), channels, frames, 48000))
                    ++failures;
                else if (!oneWay && (samples.front() != 2.0f * float(i) || samples.back() != 2.0f * (float(i) + float(samples.size() - 1))))
                    ++failures;
            }
            receiver->invalidate();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}
