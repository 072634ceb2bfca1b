#pragma once
/// Where the packet player plays: an output device of the sound server (a sink by name, or the
/// default output followed as it changes), a WAV file of exactly what was played, or nothing at
/// all (the player still renders in real time, so the level meters move). The file and null
/// outputs can be paced by a virtual clock instead of real time, so that tests decide how much is
/// played and see the same audio on every run.

#include <QString>

#include <cstdint>
#include <memory>

class LMVirtualClock;

struct SVSAudioOutputOptions
{
    enum class Kind { Device, WaveFile, Null };

    Kind kind = Kind::Device;

    /// Device: the device's unique id (the sound server's sink name); empty: the default output.
    QString deviceUID;
    /// Device: the buffer the output asks the sound server for, in milliseconds. A receiver plays
    /// on a desktop where a build or a video call may keep every core busy several times over;
    /// its threads and the server's are then held up for tens of milliseconds at times, and a
    /// small buffer runs dry (the server plays silence in the middle of the audio). Asked for
    /// 150 ms, the server kept 95 ms of it in the stream's buffer, and with four busy loops a core
    /// its own threads went 110-180 ms without asking for more now and then: the stream ran dry
    /// (7-19 ms of silence) in about one session in twenty. Asked for 300 ms, which the output asks
    /// for in requests of 50 ms, it keeps 200 ms in the stream's buffer (170 ms when it was asked
    /// every 20 ms), the rest in the sink's. What plays is timed from where the server reports it
    /// plays, so the buffer's size moves no frame from its time; what it costs is how soon a
    /// change of volume is heard. The packet player asks for less (120 ms) until a sender's first
    /// packets show they come far enough ahead of their time for this much: PipeWire's RAOP sink
    /// sends them only 200-250 ms ahead.
    uint32_t deviceBufferMs = 300;

    /// WaveFile: where what was played is written (16-bit PCM, 44100 Hz, stereo) when the
    /// output stops; empty: kept in memory only (`SVSRTPAudioPacketPlayer::waveRecording`).
    QString wavePath;
    /// WaveFile: the most it keeps, in seconds; what comes later is not kept.
    double waveSeconds = 600;

    /// WaveFile and Null: paced by this clock instead of real time. The player's first output
    /// frame then plays at `clockOrigin` (seconds on the clock of `au_now`), and the output plays
    /// `clockRate` frames a second of that clock: 44100 x (1 + drift) for an output whose clock
    /// runs fast or slow. An output opened again (after a stop) goes on from the frames played.
    std::shared_ptr<LMVirtualClock> virtualClock;
    double clockOrigin = 0;
    double clockRate = 44100;

    static SVSAudioOutputOptions device(const QString &uid = {})
    {
        SVSAudioOutputOptions options;
        options.deviceUID = uid;
        return options;
    }
    static SVSAudioOutputOptions waveFile(const QString &path, double seconds = 600)
    {
        SVSAudioOutputOptions options;
        options.kind = Kind::WaveFile;
        options.wavePath = path;
        options.waveSeconds = seconds;
        return options;
    }
    static SVSAudioOutputOptions null()
    {
        SVSAudioOutputOptions options;
        options.kind = Kind::Null;
        return options;
    }
    /// The same output paced by `clock` (file and null outputs).
    SVSAudioOutputOptions withVirtualClock(std::shared_ptr<LMVirtualClock> clock, double origin = 0,
                                           double rate = 44100) const
    {
        SVSAudioOutputOptions options = *this;
        options.virtualClock = std::move(clock);
        options.clockOrigin = origin;
        options.clockRate = rate;
        return options;
    }

    bool operator==(const SVSAudioOutputOptions &) const = default;
};
