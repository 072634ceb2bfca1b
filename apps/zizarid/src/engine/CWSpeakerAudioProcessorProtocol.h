#pragma once
/// How the shared audio fan-out drives the speakers that take audio from it. It packetizes each
/// captured buffer once and hands every network speaker the same packet list, timestamp and
/// sequence number; other speakers get the samples. Both calls come from the fan-out's real-time
/// queue and must not block for long.
///
/// `CWSpeakerAudioFanOut` is the fan-out as speakers see it: where they join when their connect
/// finishes and leave when their disconnect starts, and the audio key the packets are encrypted
/// with, which an AirPlay 1 session announces.

#include "engine/CWAudioRTPPacketizer.h"

#include <QString>

#include <cstdint>
#include <memory>

class CWSpeakerAudioProcessorProtocol
{
public:
    virtual ~CWSpeakerAudioProcessorProtocol() = default;
    /// YES: the speaker takes packet lists; NO: it takes samples.
    virtual bool isRemoteSpeaker() const = 0;
    /// Interleaved stereo float samples at 44100 Hz.
    virtual void processAudio(const float *samples, uint32_t frames) = 0;
    /// The packetizer's packets for one buffer, with the RTP timestamp and sequence number the
    /// packetizer reported after building them.
    virtual void processPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t timestamp,
                                   uint16_t sequenceNumber) = 0;
};

class CWSpeakerAudioFanOut
{
public:
    virtual ~CWSpeakerAudioFanOut() = default;

    /// The fan-out speakers use; none until one is installed.
    static std::shared_ptr<CWSpeakerAudioFanOut> sharedFanOut();
    /// Installs the fan-out (none removes it). Any thread.
    static void setSharedFanOut(std::shared_ptr<CWSpeakerAudioFanOut> fanOut);

    /// The speaker receives audio from the next buffer on. Any thread; does not wait.
    virtual void addSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) = 0;
    /// The speaker receives nothing more once the buffer being handed out is done. Any thread.
    virtual void removeSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) = 0;
    /// The texts of the "rsaaeskey" and "aesiv" lines for the packets' encryption key.
    virtual QString rsaAESKey() const = 0;
    virtual QString aesIV() const = 0;
    /// RSAModulusFingerprint of the public key the audio key is wrapped for.
    virtual QByteArray receiverKeyFingerprint() const = 0;
};
