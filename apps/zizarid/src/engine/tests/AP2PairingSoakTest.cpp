// A thousand pair-setups in a row against the independent HAP pairing server: short B and S
// values (a leading zero byte, about one in 256 each) must pair like any other.
#include "AP2HAPPeer.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(AP2PairingPeerSoak, AThousandPairSetupsInARow)
{
    // About one B in 256 and one S in 256 start with a zero byte: a thousand runs meet several of
    // each, and every one must pair.
    HAPPeer peer;
    ASSERT_NE(peer.port, 0);
    PeerConnection connection(peer.port);
    ASSERT_TRUE(connection.connected());
    const QByteArray seed = randomSeed();
    int shortBs = 0;
    for (int run = 0; run < 1000; ++run) {
        bool shortB = false;
        const ErrorOr error = pairSetup(connection, QString::fromLatin1(kHAPPeerPIN), QStringLiteral("SENDER-%1").arg(run % 4),
                                        seed, nullptr, nullptr, &shortB);
        ASSERT_FALSE(error) << "run " << run << ": " << error->debugDescription().toStdString();
        shortBs += shortB;
    }
    std::printf("pair-setups: 1000, B with a leading zero byte: %d\n", shortBs);
}
