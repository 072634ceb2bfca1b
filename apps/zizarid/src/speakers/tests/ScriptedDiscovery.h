/*
 * Replaces the network and the timer with objects that a test drives itself. Discovery makes a
 * Browser for a requested type and keeps a pointer to it, through which the test passes Service
 * objects to the handlers given to startBrowser. A Service stores what the test feeds it and tells
 * its delegate if that kind of news was asked for. Clock queues blocks by due time and runs them
 * inside advance, on the caller's thread.
 */
#pragma once
// A browser the test scripts record by record, and a clock the test moves by hand: the speaker
// collection's rules run on them without a DNS-SD daemon and without waiting.

#include "speakers/ASDNetService.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace scripted {

class Service final : public ASDNetService
{
public:
    Service(QString type, QString name) : m_type(std::move(type)), m_name(std::move(name)) {}
    QString type() const override { return m_type; }
    QString name() const override { return m_name; }
    // Until resolve has run, the port reads -1 and the address list is empty; the TXT data has no
    // such gate.
    int port() const override { return m_resolved ? m_port : -1; }
    QList<QByteArray> addresses() const override { return m_resolved ? m_addresses : QList<QByteArray>{}; }
    QByteArray TXTRecordData() const override { return m_txt; }
    void setDelegate(ASDNetServiceDelegate *delegate) override { m_delegate = delegate; }
    ASDNetServiceDelegate *delegate() const override { return m_delegate; }
    void resolveWithTimeout(double) override { resolving = true; }
    void stop() override { resolving = false; }
    void startMonitoring() override { monitoring = true; }
    void stopMonitoring() override { monitoring = false; }

    // What the network does.
    void resolve(int port, const QList<QByteArray> &addresses, const QByteArray &txt)
    {
        m_port = port;
        m_addresses = addresses;
        m_txt = txt;
        m_resolved = true;
        // The values are stored in any case, but the delegate hears of them only between
        // resolveWithTimeout and stop.
        if (m_delegate && resolving)
            m_delegate->netServiceDidResolveAddress(*this);
    }
    void updateTXT(const QByteArray &txt)
    {
        m_txt = txt;
        if (m_delegate && monitoring)
            m_delegate->netServiceDidUpdateTXTRecordData(*this, txt);
    }

    bool resolving = false;
    bool monitoring = false;

private:
    QString m_type;
    QString m_name;
    int m_port = -1;
    QList<QByteArray> m_addresses;
    QByteArray m_txt;
    bool m_resolved = false;
    ASDNetServiceDelegate *m_delegate = nullptr;
};

class Browser final : public ASDNetServiceBrowser
{
public:
    explicit Browser(QString type) : m_type(std::move(type)) {}
    QString serviceType() const override { return m_type; }
    void startBrowser(Handler found, Handler removed) override
    {
        m_found = std::move(found);
        m_removed = std::move(removed);
        browsing = true;
    }
    void stopBrowser() override
    {
        browsing = false;
        // With the handlers gone, a later find or remove does nothing.
        m_found = nullptr;
        m_removed = nullptr;
    }
    void find(const std::shared_ptr<Service> &service)
    {
        if (m_found)
            m_found(service);
    }
    void remove(const std::shared_ptr<Service> &service)
    {
        if (m_removed)
            m_removed(service);
    }
    bool browsing = false;

private:
    QString m_type;
    Handler m_found;
    Handler m_removed;
};

class Discovery final : public ASDServiceDiscovery
{
public:
    std::unique_ptr<ASDNetServiceBrowser> browserForServiceType(const QString &type) override
    {
        auto browser = std::make_unique<Browser>(type);
        // The caller owns the browser, so this pointer is good only while the caller keeps it;
        // asking for the same type again replaces the entry.
        browsers[type] = browser.get();
        return browser;
    }
    QHash<QString, Browser *> browsers;
};

/// Time moves only when the test says so; blocks due by then run in the order they come due.
class Clock final : public ASDCabinetClock
{
public:
    double now() const override { return m_now; }
    void performAfterDelay(double seconds, std::function<void()> block) override
    {
        // The sequence number breaks ties, so blocks due at the same time run in the order they
        // were queued. A negative delay counts as zero.
        m_due.emplace(std::make_pair(m_now + std::max(seconds, 0.0), m_sequence++), std::move(block));
    }
    /// Runs what is due up to now + seconds; `settle` runs between blocks (the main loop's other work).
    void advance(double seconds, const std::function<void()> &settle)
    {
        const double until = m_now + seconds;
        settle();
        while (!m_due.empty() && m_due.begin()->first.first <= until + 1e-9) {
            // Taken out of the map before it runs, so the block can queue others. Time then stands
            // at its due time: in advance(3) from 1000, a block due at 1001 that asks for a delay
            // of 2 queues one for 1003, which this call still runs.
            auto node = m_due.extract(m_due.begin());
            m_now = std::max(m_now, node.key().first);
            node.mapped()();
            settle();
        }
        m_now = until;
    }

private:
    double m_now = 1000.0;
    long m_sequence = 0;
    std::map<std::pair<double, long>, std::function<void()>> m_due;
};

} // namespace scripted
