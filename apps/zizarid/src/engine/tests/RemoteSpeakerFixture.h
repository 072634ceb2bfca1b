#pragma once
// The fixture of the tests that play through remote speakers to a receiver in the test
// environment: a feeder playing the test signal after a lead-in of silence, the speakers made,
// switched off and waited for at the end, and the prompt provider put back.

#include "CWTestAudioFeeder.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "engine/CWRemoteSpeaker.h"
#include "shell/SVPasswordPromptService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace enginetest {

class RemoteSpeakerFixture : public ::testing::Test
{
protected:
    RemoteSpeakerFixture(double leadInSeconds, double signalSeconds)
        : leadIn(leadInSeconds), signal(testSignal(size_t(signalSeconds * 44100.0)))
    {
    }
    /// The same with a signal of the test's own.
    RemoteSpeakerFixture(double leadInSeconds, std::vector<int16_t> signalToPlay)
        : leadIn(leadInSeconds), signal(std::move(signalToPlay))
    {
    }

    void SetUp() override { testenv::require("ZZ_TESTENV_RUN"); }

    void TearDown() override
    {
        for (const auto &speaker : speakers) {
            speaker->disconnect();
            EXPECT_TRUE(waitForState(*speaker, kIdle, std::chrono::seconds(20)));
        }
        speakers.clear();
        CWSpeakerAudioFanOut::setSharedFanOut(nullptr);
        if (feeder)
            feeder->stop();
        SVPasswordPromptService::sharedService().setProvider(nullptr);
    }

    /// A new feeder (an earlier one stops), whose signal starts once a speaker joins it.
    void startFeeder()
    {
        CWTestAudioFeeder::Options options;
        options.signal = signal;
        options.leadInSeconds = leadIn;
        startFeeder(std::move(options));
    }
    /// The same with a feeder of the test's own (another signal, rate or lead-in).
    void startFeeder(CWTestAudioFeeder::Options options)
    {
        if (feeder)
            feeder->stop();
        feeder = std::make_shared<CWTestAudioFeeder>(std::move(options));
        ASSERT_TRUE(feeder->isValid());
        CWSpeakerAudioFanOut::setSharedFanOut(feeder);
        feeder->start();
    }

    static bool waitForState(const CWRemoteSpeaker &speaker, uint32_t state,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return testenv::waitUntil([&] { return speaker.state() == state; }, timeout);
    }

    const double leadIn;
    const std::vector<int16_t> signal;
    std::shared_ptr<CWTestAudioFeeder> feeder;
    QList<std::shared_ptr<CWRemoteSpeaker>> speakers;
};

} // namespace enginetest
