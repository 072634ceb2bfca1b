#pragma once
// Firewall rules of a test's own in the test environment's network namespace (nftables): datagrams
// lost on their way in, or refused on their way out. The table goes with the object.

#include <QList>
#include <QString>

#include <cstdint>

namespace testenv {

class FirewallTable
{
public:
    /// Puts in one table of the given chains, written in nft's syntax ("chain out { type filter
    /// hook output priority 0; policy accept; … }"); a failure fails the test.
    explicit FirewallTable(const QString &chains);
    ~FirewallTable();
    FirewallTable(const FirewallTable &) = delete;
    FirewallTable &operator=(const FirewallTable &) = delete;

    bool isInPlace() const { return mInPlace; }
    QString error() const { return mError; }
    /// The datagrams its rules' counters counted so far.
    uint64_t counted() const;

    /// "{ 7400, 7401 }": a set of ports for a rule.
    static QString portSet(const QList<int> &ports);

private:
    QString mTable;
    bool mInPlace = false;
    QString mError;
};

/// Drops `percent` % of the UDP datagrams that arrive on loopback for, or from, the given ports,
/// at the input hook, so that senders see no error: datagrams lost on the way.
class UDPLoss
{
public:
    UDPLoss(const QList<int> &ports, int percent);
    bool isActive() const { return mTable.isInPlace(); }
    /// Datagrams dropped so far.
    uint64_t dropped() const { return mTable.counted(); }

private:
    FirewallTable mTable;
};

/// Makes the local firewall refuse UDP datagrams going out to the given ports: their send() fails
/// with EPERM, as with a rule on the computer that drops some of what goes out. `percent` % at
/// random and, to each port, its first `firstPerPort` datagrams.
class RefusedSends
{
public:
    RefusedSends(const QList<int> &ports, int percent, int firstPerPort = 0);
    bool isInPlace() const { return mTable.isInPlace(); }
    QString error() const { return mTable.error(); }
    /// The sends refused so far.
    uint64_t refused() const { return mTable.counted(); }

private:
    static QString chains(const QList<int> &ports, int percent, int firstPerPort);
    FirewallTable mTable;
};

} // namespace testenv
