/*
 * Checks the pure helpers around audio components: URIs and ports turned into codes, versions and
 * identifiers, names split into vendor and unit, and ELF headers read for their machine. The cases
 * are mostly tables of input and expected result, so a new edge case is one more row. No plugin
 * needs to be installed, since the registry is not touched; the ELF cases write small files into a
 * temporary folder.
 */
#include "audiocomponent/AudioComponentCodes.h"
#include "audiocomponent/AudioComponentName.h"
#include "audiocomponent/ExecutableArchitecture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <elf.h>

using namespace audiocomponent;

namespace {

bool isBase62(OSType code)
{
    // Takes the code apart from its lowest byte up; the order does not matter, as each of the four
    // bytes must pass.
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = char((code >> shift) & 0xFF);
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

TEST(AudioComponentCodesTest, AuthorityOfURIs)
{
    const std::pair<const char *, const char *> cases[] = {
        {"http://lsp-plug.in/plugins/lv2/comp_delay_mono", "lsp-plug.in"},
        {"http://drobilla.net/plugins/mda/Detune", "drobilla.net"},
        {"https://example.org", "example.org"},
        {"urn:ardour:a-comp", "urn:ardour"},
        {"file:///home/u/p", "file"},
        {"nocolon", "nocolon"},
    };
    for (const auto &[uri, authority] : cases)
        EXPECT_EQ(uriAuthority(QString::fromLatin1(uri)), QString::fromLatin1(authority)) << uri;
}

TEST(AudioComponentCodesTest, CodesAreBase62AndStableAndNeverTheSystemMaker)
{
    const QString uri = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
    EXPECT_EQ(subtypeCode(uri), subtypeCode(uri));
    EXPECT_NE(subtypeCode(uri), subtypeCode(uri + QLatin1Char('2')));
    // One maker, one manufacturer code.
    EXPECT_EQ(manufacturerCode(uri), manufacturerCode(QStringLiteral("http://plugin.org.uk/swh-plugins/delay")));
    // Many different makers, to show that the base-62 form and the ban on "appl" hold beyond a
    // single example. "appl" is itself valid base 62, so isBase62() alone would let it through.
    for (int i = 0; i < 20000; ++i) {
        const QString other = QStringLiteral("http://maker%1.example/p%1").arg(i);
        const OSType maker = manufacturerCode(other);
        EXPECT_TRUE(isBase62(maker)) << i;
        EXPECT_TRUE(isBase62(subtypeCode(other))) << i;
        EXPECT_NE(maker, kAudioUnitManufacturer_Apple);
    }
    // A salt gives another code for the same text: how "appl" is stepped over.
    EXPECT_NE(base62Code(QStringLiteral("x"), 0), base62Code(QStringLiteral("x"), 1));
}

TEST(AudioComponentCodesTest, TypeFromPortTopology)
{
    struct Case
    {
        PortTopology ports;
        const char *type;
    };
    // Each row gives audio inputs, audio outputs, MIDI input and MIDI output. MIDI input turns an
    // effect into "aumf" and a generator into "aumu"; MIDI without audio is "aumi", and no ports
    // at all counts as an effect.
    const Case cases[] = {
        {{1, 1, false, false}, "aufx"}, {{2, 2, false, false}, "aufx"}, {{2, 2, true, false}, "aumf"},
        {{0, 2, true, false}, "aumu"},  {{0, 2, false, false}, "augn"}, {{2, 0, false, false}, "aufx"},
        {{0, 0, true, true}, "aumi"},   {{0, 0, false, true}, "aumi"},  {{0, 0, false, false}, "aufx"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fourCharCodeString(componentType(c.ports)), QString::fromLatin1(c.type))
            << c.ports.audioInputs << "/" << c.ports.audioOutputs << " midi " << c.ports.midiInput;
}

TEST(AudioComponentCodesTest, VersionFromMinorAndMicro)
{
    EXPECT_EQ(componentVersion(0, 0), 0u);
    EXPECT_EQ(componentVersion(1, 5), 0x10005u);
    EXPECT_EQ(componentVersion(2, 1), 0x20001u);
    // The minor version fills the upper 16 bits, so it outranks even the largest micro version.
    EXPECT_GT(componentVersion(2, 0), componentVersion(1, 65535));
    // Both numbers are clamped to 16 bits: 70000 becomes 0xFFFF and -3 becomes 0, so neither
    // spills into the other's half.
    EXPECT_EQ(componentVersion(70000, -3), 0xFFFF0000u);
}

TEST(AudioComponentCodesTest, FourCharCodeStringStopsAtZero)
{
    EXPECT_EQ(fourCharCodeString(fourCharCode("aufx")), QStringLiteral("aufx"));
    // The bytes are "a", "b", zero and "c"; the "c" behind the zero is lost.
    EXPECT_EQ(fourCharCodeString(0x61620063), QStringLiteral("ab"));
    EXPECT_EQ(fourCharCodeString(0), QString());
    // Bytes above 0x7F are Mac OS Roman, both ways.
    EXPECT_EQ(fourCharCodeString(0x8A616263), QStringLiteral("\u00E4abc"));
    EXPECT_EQ(fourCharCodeFromString(QStringLiteral("\u00E4abc")), std::optional<OSType>(0x8A616263));
    EXPECT_EQ(fourCharCodeFromString(QStringLiteral("aufx")), std::optional<OSType>(kAudioUnitType_Effect));
    EXPECT_EQ(fourCharCodeFromString(QStringLiteral("auf")), std::nullopt);
    // Four characters, but the third has no Mac OS Roman byte, so there is no code.
    EXPECT_EQ(fourCharCodeFromString(QStringLiteral("au\u4E2Dx")), std::nullopt);
    // The struct takes the subtype before the manufacturer while the identifier prints the
    // manufacturer first, so "raac" and "appl" change places.
    const AudioComponentDescription d{kAudioUnitType_Effect, fourCharCode("raac"), fourCharCode("appl"), 0, 0};
    EXPECT_EQ(componentIdentifier(d), QStringLiteral("aufx.appl.raac"));
}

TEST(AudioComponentCodesTest, NameSplitting)
{
    struct Case
    {
        const char *full;
        std::optional<QString> vendor;
        const char *name;
    };
    // The last row tells an empty vendor from none: a lone ":" yields a vendor that is an empty
    // string, while the plain name yields nullopt.
    const Case cases[] = {
        {"Maker: Unit", QStringLiteral("Maker"), "Unit"},
        {" A : B : C ", QStringLiteral("A"), "C"},
        {"\t  Plain Name \t", std::nullopt, "Plain Name"},
        {"Maker:\nUnit\n", QStringLiteral("Maker"), "\nUnit\n"},
        {":", QString(), ""},
    };
    for (const Case &c : cases) {
        const AudioComponentNameParts parts = AudioComponentSplitName(QString::fromLatin1(c.full));
        EXPECT_EQ(parts.vendor, c.vendor) << c.full;
        EXPECT_EQ(parts.name, QString::fromLatin1(c.name)) << c.full;
    }
}

TEST(AudioComponentCodesTest, ELFMachineOfFiles)
{
    QTemporaryDir dir;
    // The file is closed when the lambda returns, so its bytes are written out before
    // elfMachineOfFile() opens it.
    auto write = [&dir](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    // Only the bytes that are read are filled in: the magic, the byte order and the machine at
    // offset 18. Byte 19 stays 0, the high half in little-endian.
    QByteArray aarch64(64, '\0');
    aarch64.replace(0, 4, ELFMAG);
    aarch64[EI_CLASS] = ELFCLASS64;
    aarch64[EI_DATA] = ELFDATA2LSB;
    aarch64[18] = char(EM_AARCH64);
    QByteArray bigEndian = aarch64;
    bigEndian[EI_DATA] = ELFDATA2MSB;
    // The machine moves to byte 19, the low half in big-endian; reading it in the wrong order
    // would give 0x1500 instead of 21.
    bigEndian[18] = 0;
    bigEndian[19] = char(EM_PPC64);
    EXPECT_EQ(elfMachineOfFile(write("a.so", aarch64)), std::uint32_t(EM_AARCH64));
    EXPECT_EQ(elfMachineOfFile(write("b.so", bigEndian)), std::uint32_t(EM_PPC64));
    EXPECT_EQ(elfMachineOfFile(write("short.so", QByteArray(ELFMAG))), std::nullopt);
    // The text is longer than 20 bytes, so it is turned down for its missing magic and not for its
    // size, unlike the file before it.
    EXPECT_EQ(elfMachineOfFile(write("text.so", QByteArray("not a binary at all, just text"))), std::nullopt);
    EXPECT_EQ(elfMachineOfFile(dir.filePath(QStringLiteral("missing.so"))), std::nullopt);
#if defined(__x86_64__)
    EXPECT_EQ(currentProcessMachine(), std::uint32_t(EM_X86_64));
#endif
}

} // namespace
