// Four-character codes of LV2 plugins.

#include "audiocomponent/AudioComponentCodes.h"

#include <QUrl>

#include <algorithm>

namespace audiocomponent {

namespace {

/// The characters of Mac OS Roman's bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr char16_t kMacRomanUpper[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// The table starts at byte 0x80, so byte 0x8A is entry 10.
QChar macRomanChar(quint8 byte)
{
    return byte < 0x80 ? QChar(byte) : QChar(kMacRomanUpper[byte - 0x80]);
}

// The inverse of macRomanChar, by a search through the table; a character that Mac OS Roman lacks
// gives no byte.
std::optional<quint8> macRomanByte(QChar c)
{
    if (c.unicode() < 0x80)
        return quint8(c.unicode());
    for (int i = 0; i < 128; ++i)
        if (kMacRomanUpper[i] == c.unicode())
            return quint8(0x80 + i);
    return std::nullopt;
}

} // namespace

// With "://", the text up to the next "/" or the end, including a port if there is one. Otherwise,
// or when that text is empty, everything before the last colon: "urn:vendor:reverb" gives
// "urn:vendor". A URI without a colon stands for itself.
QString uriAuthority(const QString &uri)
{
    const qsizetype scheme = uri.indexOf(QLatin1String("://"));
    if (scheme > 0) {
        const qsizetype start = scheme + 3;
        qsizetype end = uri.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = uri.size();
        const QString host = uri.mid(start, end - start);
        if (!host.isEmpty())
            return host;
    }
    const qsizetype colon = uri.lastIndexOf(QLatin1Char(':'));
    return colon > 0 ? uri.left(colon) : uri;
}

// A 64-bit FNV-1a hash over the salt and then the UTF-8 text, written as four base-62 digits.
// Changing the constants, the digits or the order of mixing would give plugins other codes than
// before.
OSType base62Code(const QString &text, quint32 salt)
{
    static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    quint64 hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](quint8 byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    // The salt goes in lowest byte first, whatever the machine's byte order; a salt of 0 is mixed
    // in as well.
    for (int i = 0; i < 4; ++i)
        mix(quint8(salt >> (8 * i)));
    for (const char c : text.toUtf8())
        mix(quint8(c));
    OSType code = 0;
    for (int i = 0; i < 4; ++i) {
        // The lowest digit comes first: a hash of 62 would give "0100". Only 62^4, about 14.8
        // million, codes exist, so different texts can share one.
        code = (code << 8) | OSType(quint8(digits[hash % 62]));
        hash /= 62;
    }
    return code;
}

OSType manufacturerCode(const QString &uri)
{
    const QString authority = uriAuthority(uri);
    quint32 salt = 0;
    OSType code = base62Code(authority, salt);
    // All four letters of "appl" are base-62 digits, so the hash can hit it; the salt is then
    // raised until another code comes out.
    while (code == kAudioUnitManufacturer_Apple)
        code = base62Code(authority, ++salt);
    return code;
}

OSType subtypeCode(const QString &uri)
{
    return base62Code(uri);
}

OSType componentType(const PortTopology &ports)
{
    if (ports.audioOutputs > 0) {
        if (ports.midiInput)
            return ports.audioInputs > 0 ? kAudioUnitType_MusicEffect : kAudioUnitType_MusicDevice;
        return ports.audioInputs > 0 ? kAudioUnitType_Effect : kAudioUnitType_Generator;
    }
    // MIDI output counts only here, for a plugin without audio output.
    return ports.midiInput || ports.midiOutput ? kAudioUnitType_MIDIProcessor : kAudioUnitType_Effect;
}

quint32 componentVersion(qint64 minorVersion, qint64 microVersion)
{
    // Clamped before the shift, so a large micro version cannot spill into the minor one: 2 and
    // 70000 give 0x0002FFFF. Negative values count as 0.
    const auto part = [](qint64 value) { return quint32(std::clamp<qint64>(value, 0, 0xFFFF)); };
    return (part(minorVersion) << 16) | part(microVersion);
}

QString fourCharCodeString(OSType code)
{
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const quint8 byte = quint8((code >> shift) & 0xFF);
        // Ends at the first zero byte, so code 0 gives an empty string, and a shortened text is
        // not accepted by fourCharCodeFromString.
        if (byte == 0)
            break;
        text.append(macRomanChar(byte));
    }
    return text;
}

// The first character ends up in the top byte: "aufx" gives 0x61756678. One character outside Mac
// OS Roman rejects the whole text.
std::optional<OSType> fourCharCodeFromString(const QString &text)
{
    if (text.size() != 4)
        return std::nullopt;
    OSType code = 0;
    for (const QChar c : text) {
        const std::optional<quint8> byte = macRomanByte(c);
        if (!byte)
            return std::nullopt;
        code = (code << 8) | *byte;
    }
    return code;
}

// The manufacturer comes before the subtype, unlike in the structure; the flags play no part.
QString componentIdentifier(const AudioComponentDescription &description)
{
    return fourCharCodeString(description.componentType) + QLatin1Char('.')
           + fourCharCodeString(description.componentManufacturer) + QLatin1Char('.')
           + fourCharCodeString(description.componentSubType);
}

} // namespace audiocomponent
