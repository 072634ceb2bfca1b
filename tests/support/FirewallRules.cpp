/*
 * Builds nftables rules as text and feeds them to the nft program, one table per object. UDPLoss
 * and RefusedSends only compose a chain and hand it to a FirewallTable, which loads it when
 * constructed and deletes it when destroyed. Every dropping rule carries a counter, and counted()
 * reads the totals back from nft's listing, so the kernel holds the count and the objects keep
 * none.
 */
#include "FirewallRules.h"
#include "TestEnv.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace testenv {

namespace {

// Falls back to the sbin directories because an ordinary user's PATH often leaves them out.
QString nftProgram()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("nft"));
    return found.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                           : found;
}

// A missing program comes back as exit code -1 with a message, so callers handle it like any
// failed nft run. `input` is the ruleset that "-f -" reads from standard input.
ProcessResult nft(const QStringList &arguments, const QByteArray &input = {})
{
    const QString program = nftProgram();
    if (program.isEmpty())
        return ProcessResult{-1, {}, "nft is missing (scripts/bootstrap)", false};
    return run(program, arguments, 20s, input);
}

} // namespace

FirewallTable::FirewallTable(const QString &chains)
{
    require("ZZ_TESTENV_RUN");
    static int made = 0;
    // Process id plus a running number keeps names apart between processes and between objects of
    // one process: the second table of process 812 is zz_rules_812_2.
    mTable = QStringLiteral("zz_rules_%1_%2").arg(::getpid()).arg(++made);
    const ProcessResult result =
        nft({QStringLiteral("-f"), QStringLiteral("-")}, QStringLiteral("table inet %1 {\n%2\n}\n").arg(mTable, chains).toUtf8());
    mInPlace = result.exitCode == 0;
    mError = QString::fromLocal8Bit(result.err);
    EXPECT_TRUE(mInPlace) << "nft: " << mError.toStdString();
}

FirewallTable::~FirewallTable()
{
    if (mInPlace)
        nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), mTable});
}

uint64_t FirewallTable::counted() const
{
    const ProcessResult result = nft({QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), mTable});
    uint64_t total = 0;
    // Matches every counter in the listing, so the rules are added up: "counter packets 3" and
    // "counter packets 4" give 7. With no match the total is 0.
    static const QRegularExpression counter(QStringLiteral("counter packets (\\d+)"));
    auto it = counter.globalMatch(QString::fromUtf8(result.out));
    while (it.hasNext())
        total += it.next().captured(1).toULongLong();
    return total;
}

QString FirewallTable::portSet(const QList<int> &ports)
{
    QStringList set;
    for (int port : ports)
        set << QString::number(port);
    return QStringLiteral("{ %1 }").arg(set.join(QStringLiteral(", ")));
}

UDPLoss::UDPLoss(const QList<int> &ports, int percent)
    // At the input hook: a datagram dropped on its way out would fail the sender's send() instead.
    : mTable(QStringLiteral(" chain input {\n  type filter hook input priority 0; policy accept;\n"
                            "  udp dport %1 numgen random mod 100 < %2 counter drop\n"
                            "  udp sport %1 numgen random mod 100 < %2 counter drop\n }")
                 .arg(FirewallTable::portSet(ports))
                 .arg(percent))
{
}

RefusedSends::RefusedSends(const QList<int> &ports, int percent, int firstPerPort)
    : mTable(chains(ports, percent, firstPerPort))
{
}

QString RefusedSends::chains(const QList<int> &ports, int percent, int firstPerPort)
{
    // At the output hook a dropped datagram fails its sender's send() with EPERM.
    QString rules = QStringLiteral(" chain out {\n  type filter hook output priority 0; policy accept;\n");
    // A rule's incrementing number generator counts only the datagrams that reach it: one rule a
    // port refuses that port's first ones.
    if (firstPerPort > 0) {
        // These rules come before the percentage rule, so each generator sees all of its port's
        // datagrams. It yields 0, 1, 2 and so on: with firstPerPort 2, the values 0 and 1 are
        // dropped and 2 passes on to the next rule.
        for (int port : ports)
            rules += QStringLiteral("  udp dport %1 numgen inc mod 1000000000 < %2 counter drop\n").arg(port).arg(firstPerPort);
    }
    // At 100 or more no random draw is needed; at 0 or less no rule is added and only the
    // first-per-port drops remain.
    if (percent >= 100)
        rules += QStringLiteral("  udp dport %1 counter drop\n").arg(FirewallTable::portSet(ports));
    else if (percent > 0)
        rules += QStringLiteral("  udp dport %1 numgen random mod 100 < %2 counter drop\n").arg(FirewallTable::portSet(ports)).arg(percent);
    return rules + QStringLiteral(" }");
}

} // namespace testenv
