#pragma once
// The Cast device of the channel's tests: tests/peers/cast_device.js on the npm castv2 Server, and
// a recorder of what a connection or a channel reports on its queue.

#include "Cast/CXCastMessage.h"
#include "Cast/CXCastvaleService.h"
#include "Cast/CXDeviceConnection.h"

#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CastDevice
{
public:
    CastDevice();
    ~CastDevice();

    void command(const QJsonObject &command);
    /// The first report not taken yet that matches, waiting up to `timeout`; empty when none came.
    QJsonObject take(const std::function<bool(const QJsonObject &)> &matches,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
    QJsonObject takeEvent(const QString &event, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// The next message the device received on a namespace, its payload parsed.
    QJsonObject takeMessage(const QString &ns, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Reports of this event received so far (waiting `settle` for late ones), not taken.
    int count(const QString &event, std::chrono::milliseconds settle = std::chrono::milliseconds(0));

    /// 127.0.0.1 and the device's port.
    QByteArray address() const;
    quint16 port = 0;

private:
    void readReports();
    QProcess m_process;
    QList<QJsonObject> m_reports;
    int m_commandSeq = 0;
};

/// A service that resolves to the given addresses after a delay, from another thread.
class DelayedService : public CXCastvaleService
{
public:
    DelayedService(QList<QByteArray> addresses, int milliseconds) : m_addresses(std::move(addresses)), m_delay(milliseconds) {}
    QString name() const override { return QStringLiteral("Fixture Device"); }
    QList<QByteArray> addresses() const override { return m_addresses; }
    void resolveWithTimeout(double seconds, ResolveCompletion completion) override;

private:
    QList<QByteArray> m_addresses;
    int m_delay;
};

/// One connection on a queue of its own, with what its blocks reported.
class ConnectionProbe
{
public:
    ConnectionProbe();
    ~ConnectionProbe();
    /// Runs the block on the connection's queue and waits for it.
    void onQueue(const std::function<void()> &block);
    bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<CXDeviceConnection> connection;
    mutable std::mutex mutex;
    int connectedCount = 0;
    int closedCount = 0;
    std::optional<Error> closedError;
    std::vector<std::shared_ptr<CXCastMessage>> messages;

    int connected() const { std::lock_guard lock(mutex); return connectedCount; }
    int closed() const { std::lock_guard lock(mutex); return closedCount; }
    size_t messageCount() const { std::lock_guard lock(mutex); return messages.size(); }
};
