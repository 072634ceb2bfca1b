#include "CWTestAudioFeeder.h"

#include "engine/CWRTSPControlConnection.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr double kSampleRate = 44100.0;

} // namespace

CWTestAudioFeeder::CWTestAudioFeeder(Options options)
    : m_options(std::move(options)), m_packetizer(CWAudioRTPPacketizer::packetizer())
{
    m_buffer.resize(size_t(m_options.framesPerBuffer) * 2);
    m_packets.reserve(size_t(m_options.framesPerBuffer / 352 + 2));
}

CWTestAudioFeeder::~CWTestAudioFeeder()
{
    stop();
}

void CWTestAudioFeeder::start()
{
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void CWTestAudioFeeder::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_speakers.clear();
    m_speakerCount = 0;
}

void CWTestAudioFeeder::addSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker)
{
    {
        std::lock_guard lock(m_mutex);
        m_pendingAdds.push_back(speaker);
    }
    m_wake.notify_all();
}

void CWTestAudioFeeder::removeSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker)
{
    std::lock_guard lock(m_mutex);
    m_pendingRemoves.push_back(speaker);
}

QString CWTestAudioFeeder::rsaAESKey() const
{
    return m_packetizer ? m_packetizer->rsaAESKey() : QString();
}

QString CWTestAudioFeeder::aesIV() const
{
    return m_packetizer ? m_packetizer->aesIV() : QString();
}

int CWTestAudioFeeder::speakerCount() const
{
    return m_speakerCount.load();
}

void CWTestAudioFeeder::applyPendingChanges()
{
    std::lock_guard lock(m_mutex);
    for (const auto &speaker : m_pendingAdds) {
        if (std::find(m_speakers.begin(), m_speakers.end(), speaker) == m_speakers.end())
            m_speakers.push_back(speaker);
    }
    for (const auto &speaker : m_pendingRemoves)
        std::erase(m_speakers, speaker);
    m_pendingAdds.clear();
    m_pendingRemoves.clear();
    m_speakerCount = int(m_speakers.size());
}

std::vector<int16_t> CWTestAudioFeeder::expectedStream(uint64_t frames) const
{
    std::vector<int16_t> stream(size_t(frames) * 2, 0);
    const uint64_t leadIn = uint64_t(m_options.leadInSeconds * kSampleRate);
    for (uint64_t frame = leadIn; frame < frames && (frame - leadIn) * 2 < m_options.signal.size(); ++frame) {
        stream[size_t(frame) * 2] = m_options.signal[size_t(frame - leadIn) * 2];
        stream[size_t(frame) * 2 + 1] = m_options.signal[size_t(frame - leadIn) * 2 + 1];
    }
    return stream;
}

void CWTestAudioFeeder::feedOneBuffer()
{
    applyPendingChanges();
    if (m_speakers.empty() || !m_packetizer)
        return;
    const uint64_t leadIn = uint64_t(m_options.leadInSeconds * kSampleRate);
    const size_t signalFrames = m_options.signal.size() / 2;
    for (int frame = 0; frame < m_options.framesPerBuffer; ++frame) {
        const uint64_t at = m_position + uint64_t(frame);
        float left = 0.0f;
        float right = 0.0f;
        if (at >= leadIn && at - leadIn < signalFrames) {
            left = float(m_options.signal[size_t(at - leadIn) * 2]) / 32768.0f;
            right = float(m_options.signal[size_t(at - leadIn) * 2 + 1]) / 32768.0f;
        }
        m_buffer[size_t(frame) * 2] = left;
        m_buffer[size_t(frame) * 2 + 1] = right;
    }
    m_position += uint64_t(m_options.framesPerBuffer);

    uint32_t timestamp = 0;
    uint16_t sequenceNumber = 0;
    m_packetizer->packetizeAudio(m_buffer.data(), m_options.framesPerBuffer, m_packets, &timestamp, &sequenceNumber);
    for (const auto &speaker : m_speakers)
        speaker->processPacketList(m_packets, timestamp, sequenceNumber);
    if (m_options.feedControlConnection) {
        CWRTSPControlConnection &control = CWRTSPControlConnection::sharedListener();
        control.addPacketList(m_packets, timestamp);
        control.sendSyncIfNecessary();
    }
    m_framesFed += uint64_t(m_options.framesPerBuffer);
}

void CWTestAudioFeeder::run()
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(m_options.framesPerBuffer) / kSampleRate));
    auto next = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_stopping)
                break;
            if (m_speakers.empty() && m_pendingAdds.empty()) {
                // Nothing to feed: wait for a speaker, and start the clock afresh when one comes.
                m_wake.wait_for(lock, std::chrono::milliseconds(20));
                next = Clock::now();
                continue;
            }
        }
        feedOneBuffer();
        if (m_options.realTime) {
            next += period;
            std::unique_lock lock(m_mutex);
            m_wake.wait_until(lock, next, [this] { return m_stopping; });
        }
    }
}
