/*
 * Checks what a remote speaker record derives from the service records it is built from (identity,
 * addresses, protocol personality, model queries) and how network addresses are ranked and
 * matched. Small builders turn literals into raw socket addresses and service records. Most tests
 * then walk a table whose rows hold one TXT record and the answers expected of a speaker made from
 * it. Rows are independent, since each builds its own speaker. The merge test alone replaces a
 * speaker's services, and there the order matters: the new records count only after a reload.
 */
#include "engine/CWNetworkAddress.h"
#include "engine/CWRemoteSpeakerRecord.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Returns the raw bytes of a socket address, the form in which service records carry their
// addresses. The text must be a valid dotted quad, because the result of the conversion is not
// looked at.
QByteArray ipv4(const char *text, uint16_t port = 7000)
{
    // Zeroing the whole structure matters: the tests compare addresses byte by byte, so stray
    // padding would make two equal addresses differ.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &sin.sin_addr);
    return QByteArray(reinterpret_cast<const char *>(&sin), sizeof sin);
}

QByteArray ipv6(const char *text, uint16_t port = 7000)
{
    // Zeroed for the same reason as in the IPv4 builder; flow info and scope id stay 0, so a
    // link-local address built here carries no interface.
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
    return QByteArray(reinterpret_cast<const char *>(&sin6), sizeof sin6);
}

using TXT = QMap<QString, QByteArray>;

CWServiceRecordRef record(const QString &name, const QString &type, const TXT &txt = {},
                          const QList<QByteArray> &addresses = {})
{
    auto r = std::make_shared<CWServiceRecord>();
    r->name = name;
    r->type = type;
    r->txtRecord = txt;
    r->addresses = addresses;
    return r;
}

// Wraps a TXT record in a single RAOP service without addresses. The fixed service name supplies a
// MAC and a display name, so what varies between table rows is the TXT record alone.
CWRemoteSpeakerRecord raopSpeaker(const TXT &txt)
{
    return CWRemoteSpeakerRecord({record("0011223344AA@Speaker", CWRAOPServiceType, txt)});
}

/// The TXT record the system's own receiver advertises.
TXT ownReceiverTXT()
{
    return {{"txtvers", "1"}, {"pw", "false"}, {"sr", "44100"}, {"ss", "16"}, {"ch", "2"}, {"tp", "UDP"},
            {"ksst", "svs"}, {"ksstx", "isvs"}, {"ksmach", "Linux"}, {"ksAudioFormats", "ALAC,L16"},
            {"et", "0,1"}, {"cn", "0,1"}, {"ek", "1"}, {"sm", "false"}, {"sv", "false"}, {"vn", "3"},
            {"md", "0,1,2"}};
}

} // namespace

TEST(CWNetworkAddress, PrioritizesByScopeStablyAndDropsOtherFamilies)
{
    EXPECT_EQ(CWNetworkAddress::prioritizedAddresses({ipv4("17.0.0.1"), ipv6("fe80::1"), ipv4("192.168.1.4")}),
              (QList<QByteArray>{ipv4("192.168.1.4"), ipv6("fe80::1"), ipv4("17.0.0.1")}));

    // A well-formed socket address of a family that is neither IPv4 nor IPv6; it must vanish from
    // the result instead of being sorted last.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const QByteArray unix(reinterpret_cast<const char *>(&local), sizeof local);
    // Pairs sit on both sides of the range edges: 172.31 is still private and 172.32 is not, febf
    // is the end of link-local fe80::/10 and fe7f lies just before it, feff is the end of
    // fec0::/10. The one-byte entry is too short to hold an address family. Of the 14 entries,
    // that one and the Unix address are dropped, which leaves 12.
    const QList<QByteArray> mixed = {
        ipv4("8.8.8.8"),     ipv6("2001:db8::1"), ipv4("169.254.3.3"), ipv6("fe80::2"),    ipv4("172.31.0.1"),
        ipv6("fec0::1"),     ipv4("10.0.0.1"),    unix,                ipv4("172.32.0.1"), ipv6("febf::1"),
        ipv4("192.168.0.1"), ipv6("fe7f::1"),     QByteArray("\x02"),  ipv6("feff::1"),
    };
    const QList<QByteArray> expected = {
        ipv6("fec0::1"),     ipv6("feff::1"), // site-local IPv6
        ipv4("172.31.0.1"),  ipv4("10.0.0.1"),   ipv4("192.168.0.1"), // private IPv4
        ipv6("fe80::2"),     ipv6("febf::1"),    // link-local IPv6
        ipv4("169.254.3.3"), // link-local IPv4
        ipv6("2001:db8::1"), ipv6("fe7f::1"),    // other IPv6
        ipv4("8.8.8.8"),     ipv4("172.32.0.1"), // other IPv4
    };
    EXPECT_EQ(CWNetworkAddress::prioritizedAddresses(mixed), expected);
}

TEST(CWRemoteSpeakerRecord, IdentityFromRAOPThenAirPlayRecords)
{
    // The two records disagree on purpose: the RAOP service name holds one MAC and the AirPlay
    // "deviceid" another, and each has addresses of its own.
    const CWRemoteSpeakerRecord speaker({
        record("A1B2C3D4E5F6@Kitchen", CWRAOPServiceType, {{"am", "AudioAccessory5,1"}},
               {ipv4("17.1.1.1"), ipv4("192.168.1.9")}),
        record("Kitchen", CWAirPlayServiceType, {{"deviceid", "0A:0B:0C:0D:0E:0F"}, {"model", "AudioAccessory5,1"}},
               {ipv4("10.9.9.9")}),
    });
    // The "deviceid" wins over the MAC in the RAOP name, with its colons removed.
    EXPECT_EQ(speaker.macAddress(), "0A0B0C0D0E0F");
    EXPECT_EQ(speaker.name(), "Kitchen");
    EXPECT_EQ(speaker.longIdentifier(), "0A0B0C0D0E0F@Kitchen");
    EXPECT_EQ(speaker.netServiceAddresses(), (QList<QByteArray>{ipv4("192.168.1.9"), ipv4("17.1.1.1")}));
    EXPECT_EQ(speaker.txtRecord().value("deviceid"), "0A:0B:0C:0D:0E:0F");
    // Without a stereo partner the combined list is just the speaker's own.
    EXPECT_EQ(speaker.combinedNetServices(), speaker.netServices());
}

TEST(CWRemoteSpeakerRecord, IdentityFallbacks)
{
    struct Case
    {
        const char *name;
        QString serviceName;
        QString type;
        QString mac; // empty: a random one is made
        QString displayName;
        QString longIdentifier; // empty: MAC "@" name
    };
    // With only a RAOP-style record the long identifier is the service name as it stands, even
    // where the display name falls back to "(Untitled)". A service of an unknown type contributes
    // nothing: the "x" and "y" of its name show up neither as MAC nor as name.
    const Case cases[] = {
        {"name without @", "Living Room", CWRAOPServiceType, "", "Living Room", "Living Room"},
        {"nothing after @", "AABBCCDDEEFF@", CWZizaridSpeakerServiceType, "AABBCCDDEEFF", "(Untitled)", "AABBCCDDEEFF@"},
        {"empty name", "", CWRAOPServiceType, "", "(Untitled)", ""},
        {"unknown type only", "x@y", "_http._tcp.", "", "(Untitled)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CWRemoteSpeakerRecord speaker({record(c.serviceName, c.type)});
        if (c.mac.isEmpty()) {
            // A random MAC can be checked only for its shape, 12 uppercase hex digits.
            EXPECT_TRUE(QRegularExpression("^[0-9A-F]{12}$").match(speaker.macAddress()).hasMatch())
                << speaker.macAddress().toStdString();
        } else {
            EXPECT_EQ(speaker.macAddress(), c.mac);
        }
        EXPECT_EQ(speaker.name(), c.displayName);
        // The expected value is put together from the speaker's own answers because the MAC is
        // random. This also needs the MAC to stay the same from one call to the next.
        EXPECT_EQ(speaker.longIdentifier(),
                  c.longIdentifier.isEmpty() ? speaker.macAddress() + "@" + speaker.name() : c.longIdentifier);
    }
}

TEST(CWRemoteSpeakerRecord, MergesRecordsLastWinsAndReloadsOnDemand)
{
    // Keys merge one by one: a later record replaces the values it has and leaves the others. "am"
    // therefore comes from the second record, as the third has none, while "et" ends as the third
    // record's "0".
    CWRemoteSpeakerRecord speaker({
        record("AA@One", CWRAOPServiceType, {{"am", "AppleTV3,2"}, {"et", "0,1"}}, {ipv4("17.0.0.1")}),
        record("AA@One", CWZizaridSpeakerServiceType, {{"am", "AirPort10,115"}}, {ipv4("17.0.0.2")}),
        record("One", CWAirPlayServiceType, {{"et", "0"}}, {ipv4("17.0.0.3")}),
    });
    EXPECT_EQ(speaker.airplayModel(), "AirPort10,115");
    // Addresses are replaced as a whole, not collected: the second record's list displaces the
    // first's, and the AirPlay record's is not used.
    EXPECT_EQ(speaker.netServiceAddresses(), QList<QByteArray>{ipv4("17.0.0.2")});
    EXPECT_EQ(speaker.personality().wantsAppleChallenge(), 2); // "et" of the last record

    // Setting the services leaves everything already derived as it was; callers have to reload
    // before they read the personality or the model.
    speaker.setNetServices({record("AA@One", CWRAOPServiceType, {{"et", "1"}}, {ipv4("17.0.0.9")})});
    EXPECT_EQ(speaker.personality().wantsAppleChallenge(), 2); // not reloaded yet
    speaker.reloadNetService();
    EXPECT_EQ(speaker.personality().wantsAppleChallenge(), 1);
    EXPECT_EQ(speaker.personality().audioFormat(), CWAudioFormatEncryptedALAC);
    // A reload starts from nothing: the new record has no "am", so the model merged earlier must
    // not survive. It is null, not merely empty.
    EXPECT_TRUE(speaker.airplayModel().isNull());
    EXPECT_EQ(speaker.netServiceAddresses(), QList<QByteArray>{ipv4("17.0.0.9")});
}

TEST(CWRemoteSpeakerRecord, PersonalityFromTXT)
{
    struct Case
    {
        const char *name;
        TXT txt;
        // Expected answers as plain numbers, 1 or 2 in most columns. The two do not read alike
        // everywhere: against the bare row, "md" of "0,1,2" moves album art and metadata from 1 to
        // 2 but progress from 2 to 1. For the system's own receiver the version column is 0,
        // whatever else it advertises.
        int pairVerify, challenge, lowercase, format, albumArt, metadata, progress, os27;
    };
    // These two bytes are not valid UTF-8. The row using them also sets feature bits 15 to 17
    // (0x38000), yet gets the bare row's 1, 1, 2: an "md" that is present but unreadable keeps the
    // features from being used instead.
    const QByteArray notText("\xff\xfe");
    // Pair-verify is 1 only with "pk", and the 0x4 flag in "sf" turns it off; an unparsable "sf"
    // does not. Lowercase authorization follows the key "features", not "ft". "ksst" is matched
    // without regard to case and outranks "ksstx", so "other" there means a foreign receiver. The
    // first known entry of "ksAudioFormats" picks the format: "OPUS,L16" gives 3, "OPUS,AAC" gives
    // 0.
    const Case cases[] = {
        {"bare", {}, 2, 2, 2, 2, 1, 1, 2, 2},
        {"challenge wanted", {{"et", "0,3,1"}}, 2, 1, 2, 1, 1, 1, 2, 2},
        {"features in two words", {{"features", "0x5A7FFFF7,0x1E"}}, 2, 2, 1, 2, 2, 2, 1, 2},
        {"same value under ft", {{"ft", "0x5A7FFFF7,0x1E"}}, 2, 2, 2, 2, 2, 2, 1, 2},
        {"da true", {{"da", "true"}}, 2, 2, 1, 2, 1, 1, 2, 2},
        {"sf 0x4 with pk", {{"sf", "0x4"}, {"pk", "abcd"}}, 2, 2, 2, 2, 1, 1, 2, 2},
        {"no sf, pk", {{"pk", "abcd"}}, 1, 2, 2, 2, 1, 1, 2, 2},
        {"sf 0x200 without pk", {{"sf", "0x200"}}, 2, 2, 2, 2, 1, 1, 2, 2},
        {"flags 0x8 with pk", {{"flags", "0x8"}, {"pk", "abcd"}}, 1, 2, 2, 2, 1, 1, 2, 2},
        {"sf not hex, pk", {{"sf", "zz"}, {"pk", "abcd"}}, 1, 2, 2, 2, 1, 1, 2, 2},
        {"md 0,1,2", {{"md", "0,1,2"}}, 2, 2, 2, 2, 2, 2, 1, 2},
        {"md 0", {{"md", "0"}}, 2, 2, 2, 2, 1, 2, 2, 2},
        {"md not text", {{"md", notText}, {"features", "0x38000"}}, 2, 2, 1, 2, 1, 1, 2, 2},
        {"ov 26", {{"ov", "26.4"}}, 2, 2, 2, 2, 1, 1, 2, 2},
        {"ov 27", {{"ov", "27.0.1"}}, 2, 2, 2, 2, 1, 1, 2, 1},
        {"ov junk", {{"ov", "x.1"}}, 2, 2, 2, 2, 1, 1, 2, 2},
        {"own receiver with a key, as advertised", ownReceiverTXT(), 2, 2, 2, 1, 1, 1, 2, 0},
        {"own receiver without a key", {{"ksst", "svs"}, {"ksAudioFormats", "ALAC,L16"}, {"et", "0"}}, 2, 2, 2, 2, 1, 1, 2, 0},
        {"own receiver by ksstx only", {{"ksstx", "isvs"}, {"et", "0,1"}}, 2, 2, 2, 1, 1, 1, 2, 0},
        {"own receiver that says nothing of encryption", {{"ksstx", "isvs"}}, 2, 2, 2, 2, 1, 1, 2, 0},
        {"own receiver prefers PCM", {{"ksst", "SVS"}, {"ksAudioFormats", "L16,ALAC"}}, 2, 2, 2, 3, 1, 1, 2, 0},
        {"own receiver, unknown then L16", {{"ksst", "svs"}, {"ksAudioFormats", "OPUS,L16"}}, 2, 2, 2, 3, 1, 1, 2, 0},
        {"own receiver, nothing usable", {{"ksst", "svs"}, {"ksAudioFormats", "OPUS,AAC"}}, 2, 2, 2, 0, 1, 1, 2, 0},
        {"own Android receiver", {{"ksst", "svs"}, {"ksmach", "Android"}, {"et", "0,1"}}, 2, 2, 2, 1, 2, 2, 1, 0},
        {"own Android receiver with CWR", {{"ksst", "svs"}, {"ksmach", "Android"}, {"ksCWR", "true"}}, 2, 2, 2, 2, 1, 1, 2, 0},
        {"old own-receiver keys are not enough", {{"kst", "svs"}, {"kstx", "isvs"}, {"et", "1"}}, 2, 1, 2, 1, 1, 1, 2, 2},
        {"ksst elsewhere", {{"ksst", "other"}, {"ksstx", "isvs"}}, 2, 2, 2, 2, 1, 1, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CWRemoteSpeakerRecord speaker = raopSpeaker(c.txt);
        const CWRemoteSpeakerPersonality &p = speaker.personality();
        EXPECT_EQ(p.wantsPairVerifyHandshake(), c.pairVerify);
        EXPECT_EQ(p.wantsAppleChallenge(), c.challenge);
        EXPECT_EQ(p.wantsLowercaseAuthorization(), c.lowercase);
        EXPECT_EQ(p.audioFormat(), c.format);
        EXPECT_EQ(p.acceptsAlbumArt(), c.albumArt);
        EXPECT_EQ(p.acceptsMetadata(), c.metadata);
        EXPECT_EQ(p.acceptsProgress(), c.progress);
        EXPECT_EQ(p.isOS27OrHigher(), c.os27);
        // No TXT key in the table changes this one, so it has no column.
        EXPECT_EQ(p.supportsGetParameter(), 0);
    }
}

TEST(CWRemoteSpeakerRecord, FeatureFlagsAndConnectingQueries)
{
    struct Case
    {
        const char *name;
        TXT txt;
        // The text holds the low 32-bit word first and the high word after the comma: "0x1,0x2"
        // becomes 0x2 shifted left by 32, plus 0x1, or 0x200000001. "ft" is taken before
        // "features", and the 0x prefix is optional.
        uint64_t flags;
        // Auth setup takes bit 26 and a high word: 0x445F8A00 has the bit, 0x5A7FFFF7 does not,
        // and 0x4000000 on its own is not enough. AirPlay 2 depends on "ov" and the model instead;
        // the Mac row gets it with no flags at all.
        bool authSetup, ap2;
    };
    const Case cases[] = {
        {"none", {}, 0, false, false},
        {"one word", {{"ft", "0x4A7FFFF7"}}, 0x4A7FFFF7, false, false},
        {"two words", {{"features", "0x5A7FFFF7,0x1E"}}, 0x1E5A7FFFF7ull, false, false},
        {"ft before features", {{"ft", "0x1,0x2"}, {"features", "0x3"}}, 0x200000001ull, false, false},
        {"no 0x", {{"ft", "445F8A00,1C340"}}, 0x1C340445F8A00ull, true, false},
        {"bit 26 but no high word", {{"ft", "0x4000000"}}, 0x4000000, false, false},
        {"AirPlay 2 HomePod mini", {{"ft", "0x4000000,0x1"}, {"ov", "27.1"}, {"am", "AudioAccessory5,1"}},
         0x104000000ull, true, true},
        {"AirPlay 2 needs version 27", {{"ov", "26.9"}, {"am", "AudioAccessory5,1"}}, 0, false, false},
        {"AirPlay 2 needs a model it knows", {{"ov", "27"}, {"am", "AirPort10,115"}}, 0, false, false},
        {"AirPlay 2 Mac", {{"ov", "28"}, {"model", "MacBookPro18,1"}}, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CWRemoteSpeakerRecord speaker = raopSpeaker(c.txt);
        EXPECT_EQ(speaker._bonjourFeatureFlags(), c.flags);
        EXPECT_EQ(speaker._connecting_WantsAuthSetup(), c.authSetup);
        EXPECT_EQ(speaker._connecting_WantsAP2(), c.ap2);
    }
    // The own receiver never takes the AirPlay 2 path, whatever it claims.
    TXT own = ownReceiverTXT();
    // The advertised TXT has neither key, so both are added to give the record a recent version
    // and a Mac model.
    own.insert("ov", "30");
    own.insert("am", "MacPro7,1");
    EXPECT_FALSE(raopSpeaker(own)._connecting_WantsAP2());
}

TEST(CWRemoteSpeakerRecord, ModelAndReceiverQueries)
{
    struct Case
    {
        const char *name;
        TXT txt;
        // Pairing goes by the presence of "tsid", even when it is empty. The bad-version answer
        // follows "osvers" alone: true for 15.2 and 15.3, false for 14.999 and 15.4, and true even
        // for a third-party speaker. A transmission problem takes more than the version, as that
        // same speaker has none.
        bool own, stereoPaired, stereoPairable, ownMedia, appleTV, osReceiver, badHomepod, problem;
        int32_t authorization;
        // Origin, kind, then the model or machine if one is known. An own receiver's kind is
        // worked out from "ksmach" and is "Mac" when that is missing, in which case the list has
        // only two entries.
        QStringList survey;
        // Chosen from the AirPlay model, not from "ksmach": an own receiver on a phone has no "am"
        // and gets the same icon as a speaker without a model. Paired HomePods get the "_pair"
        // variant, so the speaker's state counts as well as the argument.
        QString image;
    };
    const Case cases[] = {
        {"base station", {{"am", "AirPort10,115"}, {"pw", "true"}}, false, false, false, false, false, false, false,
         false, 1, {"AirPlay", "APX", "AirPort10,115"}, "sv_icon_apx"},
        {"no model", {{"sf", "0x80"}}, false, false, false, false, false, false, false, false, 1, {"AirPlay", "APX"},
         "sv_icon_apx"},
        {"first Apple TV", {{"model", "AppleTV1,1"}, {"flags", "0x44"}}, false, false, false, true, true, false, false,
         false, 0, {"AirPlay", "ATV", "AppleTV1,1"}, "sv_icon_atv"},
        {"paired HomePod on 15.2", {{"am", "AudioAccessory1,1"}, {"tsid", "X"}, {"osvers", "15.2"}}, false, true, true,
         false, false, false, true, true, 0, {"AirPlay", "Unknown", "AudioAccessory1,1"}, "sv_icon_homepod_pair"},
        {"HomePod on 15.4", {{"am", "AudioAccessory6,1"}, {"osvers", "15.4"}}, false, false, true, false, false, false,
         false, false, 0, {"AirPlay", "Unknown", "AudioAccessory6,1"}, "sv_icon_homepod"},
        {"paired mini on 14.999", {{"am", "AudioAccessory5,1"}, {"tsid", ""}, {"osvers", "14.999"}}, false, true, true,
         false, false, false, false, false, 0, {"AirPlay", "Unknown", "AudioAccessory5,1"}, "sv_icon_homepod_mini_pair"},
        {"a computer", {{"am", "iMac21,1"}, {"pw", "TRUE"}}, false, false, false, false, false, true, false, false, 0,
         {"AirPlay", "Unknown", "iMac21,1"}, "sv_icon_airplay-system"},
        {"third-party speaker", {{"am", "Acme1,1"}, {"osvers", "15.3"}}, false, false, false, false, false, false, true,
         false, 0, {"AirPlay", "Unknown", "Acme1,1"}, "sv_icon_apspeaker"},
        {"own receiver on Linux", ownReceiverTXT(), true, false, false, false, false, false, false, false, 0,
         {"SVS", "Linux", "Linux"}, "sv_icon_apx"},
        {"own receiver on a Mac model", {{"ksst", "svs"}, {"am", "MacBookPro1,1"}, {"ksmach", "MacBookPro1,1"}}, true,
         false, false, false, false, false, false, false, 0, {"SVS", "Mac", "MacBookPro1,1"}, "sv_icon_airplay-system"},
        {"own receiver without machine", {{"ksstx", "isvs"}}, true, false, false, false, false, false, false, false, 0,
         {"SVS", "Mac"}, "sv_icon_apx"},
        {"own receiver on a phone", {{"ksst", "svs"}, {"ksmach", "iPhone12,1"}}, true, false, false, false, false, false,
         false, false, 0, {"SVS", "iOS", "iPhone12,1"}, "sv_icon_apx"},
        {"own receiver on Windows", {{"ksst", "svs"}, {"ksmach", "Win32"}}, true, false, false, false, false, false,
         false, false, 0, {"SVS", "Win", "Win32"}, "sv_icon_apx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CWRemoteSpeakerRecord speaker = raopSpeaker(c.txt);
        EXPECT_EQ(speaker.isDezovurOdarazar(), c.own);
        EXPECT_EQ(speaker.isStereoPaired(), c.stereoPaired);
        EXPECT_EQ(speaker.isStereoPairable(), c.stereoPairable);
        EXPECT_EQ(speaker.canPlayOwnMedia(), c.ownMedia);
        EXPECT_EQ(speaker.isAppleTV(), c.appleTV);
        EXPECT_EQ(speaker.isOSReceiver(), c.osReceiver);
        EXPECT_EQ(speaker.isBadHomepodVersionForPairing(), c.badHomepod);
        EXPECT_EQ(speaker.hasTransmissionProblem(), c.problem);
        EXPECT_EQ(speaker.authorizationType(), c.authorization);
        EXPECT_EQ(speaker.surveyDeviceTags(), c.survey);
        EXPECT_EQ(speaker.imageNameForAirplayModel(speaker.airplayModel()), c.image);
    }
    const CWRemoteSpeakerRecord own = raopSpeaker(ownReceiverTXT());
    EXPECT_EQ(own.dezovurOdarazarMachine(), "Linux");
    EXPECT_EQ(own.remoteSpeakerAudioFormats(), "ALAC,L16");
    // A receiver that does not list its formats is taken to play ALAC.
    EXPECT_EQ(raopSpeaker({}).remoteSpeakerAudioFormats(), "ALAC");
    EXPECT_EQ(raopSpeaker({{"gpn", "Living"}}).audioGroupName(), "Living");
    // A missing key gives a null string, which callers can tell from a group with an empty name.
    EXPECT_TRUE(raopSpeaker({}).audioGroupName().isNull());
    EXPECT_EQ(raopSpeaker({{"tsid", "ABC"}}).tightSyncID(), "ABC");
}

namespace {

// Stands in for a speaker that knows its stereo partner, by overriding the hook that the combined
// service list goes through.
class PairedSpeaker : public CWRemoteSpeakerRecord
{
public:
    using CWRemoteSpeakerRecord::CWRemoteSpeakerRecord;
    // Not owned: the partner has to outlive its use here. Null means unpaired.
    const CWRemoteSpeakerRecord *partner = nullptr;

protected:
    const CWRemoteSpeakerRecord *stereoPartnerRecord() const override { return partner; }
};

} // namespace

TEST(CWRemoteSpeakerRecord, CombinedServicesAppendThePartners)
{
    const auto left = record("AA@Left", CWRAOPServiceType, {{"tsid", "T"}});
    const auto right = record("BB@Right", CWRAOPServiceType, {{"tsid", "T"}});
    PairedSpeaker speaker({left});
    const CWRemoteSpeakerRecord partner({right});
    EXPECT_EQ(speaker.combinedNetServices(), QList<CWServiceRecordRef>{left});
    // Nothing is reloaded after this, so the combined list must ask for the partner on each call.
    // The speaker's own services come first.
    speaker.partner = &partner;
    EXPECT_EQ(speaker.combinedNetServices(), (QList<CWServiceRecordRef>{left, right}));
}

TEST(CWNetworkAddress, BestLocalAddressSharesAPrivatePrefixWithTheReceiver)
{
    struct Case
    {
        QString receiver;
        bool ipv6;
        // Order matters: when no address shares a private prefix with the receiver, the first one
        // is taken.
        QStringList local;
        QString expected;
    };
    const Case cases[] = {
        {"192.168.1.20", false, {"17.0.0.2", "10.0.0.5", "192.168.1.7"}, "192.168.1.7"},
        {"10.1.2.3", false, {"192.168.1.7", "10.9.9.9"}, "10.9.9.9"},
        {"17.5.5.5", false, {"17.5.5.6", "192.168.1.7"}, "17.5.5.6"}, // no private prefix: the first
        {"fe80::1%2", true, {"2001:db8::1", "fe80::99"}, "fe80::99"},
        {"", false, {"10.0.0.5", "192.168.1.7"}, "10.0.0.5"},
        {"192.168.1.20", false, {}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.receiver.toStdString());
        // QString treats null and empty as equal, so the row without local addresses accepts
        // either.
        EXPECT_EQ(CWNetworkAddress::bestLocalAddressForAddress(c.receiver, c.ipv6, c.local), c.expected);
    }
}
