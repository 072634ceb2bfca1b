#pragma once
/// The heartbeat: "ammo" to "receiver-0" on the heartbeat namespace. A PING every 5 seconds; the
/// connection closes ("Ping Timeout Error") when more than 10 seconds passed without a PONG. The
/// device's own PING is answered with a PONG.

#include "Cast/CXMessageBus.h"

#include "foundation/DispatchQueue.h"

#include <memory>

/// The heartbeat's period, in seconds.
inline constexpr int CXHeartBeatPeriod = 5;

class CXHeartBeatMessageBus : public CXMessageBus
{
public:
    /// Silence longer than this closes the connection.
    static constexpr double checkinTimeout = 10.0;

    static std::shared_ptr<CXHeartBeatMessageBus> init();

    void schedule(const std::shared_ptr<CXDeviceChannel> &channel) override;
    void cancel(const std::optional<Error> &error) override;
    bool message(const std::shared_ptr<CXCastMessage> &message) override;

private:
    CXHeartBeatMessageBus();
    void startTimer(quint64 generation);
    void tick();

    std::shared_ptr<DispatchQueue> _queue;
    quint64 _timer = 0; // the running timer's generation; 0 when none runs
    quint64 _timerGenerations = 0;
    double _checkin = 0;
};
