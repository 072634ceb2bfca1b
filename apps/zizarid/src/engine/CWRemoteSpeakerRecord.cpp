/*
 * Turns the DNS-SD records of one AirPlay speaker into an identity, an address list and a set of
 * handshake, audio and metadata choices. Construction derives the identity first, then merges the
 * TXT keys of the records into one dictionary, from which the personality and the model and
 * feature queries are answered. Reloading rebuilds addresses, dictionary and personality but
 * leaves the identity alone, so replaced records reach the queries only after a reload. The
 * AirPlay 2 decision reads the personality as well as the dictionary and therefore needs a
 * completed load.
 */
#include "engine/CWRemoteSpeakerRecord.h"

#include "engine/CWNetworkAddress.h"
#include "engine/CWSocketAddress.h"
#include "shell/CWDebugChannels.h"
#include "virirez/FNDebugCenter.h"

#include <QRandomGenerator>
#include <QStringDecoder>

#include <charconv>
#include <climits>

namespace {

// The comparison is case-sensitive, and a null text matches none of the prefixes, so an unknown
// model yields false.
bool startsWithAny(const QString &text, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes)
        if (text.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

/// Reads hexadecimal as a scanner does: blanks skipped, an optional "0x", at least one digit;
/// too large a value saturates. Advances `pos` past what was read.
bool scanHex(QStringView text, qsizetype &pos, uint32_t *value)
{
    while (pos < text.size() && text[pos].isSpace())
        ++pos;
    qsizetype p = pos;
    // The prefix is stepped over before digits are looked for, so a bare "0x" has no digits and
    // fails.
    if (p + 1 < text.size() && text[p] == u'0' && (text[p + 1] == u'x' || text[p + 1] == u'X'))
        p += 2;
    uint64_t result = 0;
    const qsizetype digitsStart = p;
    while (p < text.size()) {
        const int digit = QChar(text[p]).isDigit() ? text[p].unicode() - u'0'
                        : (text[p] >= u'a' && text[p] <= u'f') ? text[p].unicode() - u'a' + 10
                        : (text[p] >= u'A' && text[p] <= u'F') ? text[p].unicode() - u'A' + 10
                        : -1;
        // isDigit() also accepts digits of other scripts, for which the subtraction above gives no
        // digit value; the ASCII test ends the number there.
        if (digit < 0 || text[p].unicode() > 0x7F)
            break;
        // Once capped, the value stays at 0xFFFFFFFF, and the 64-bit product cannot overflow.
        // Further digits are still consumed, so a caller finds the comma after an overlong number.
        result = std::min<uint64_t>(result * 16 + uint64_t(digit), 0xFFFFFFFFull);
        ++p;
    }
    // `value` stays untouched on failure, so callers that start it at 0 keep 0.
    if (p == digitsStart)
        return false;
    pos = p;
    *value = uint32_t(result);
    return true;
}

// Reads the first number and ignores what follows it. False means absent or unreadable text, which
// lets callers tell missing flags from flags that are zero.
bool parseHex(const std::optional<QString> &text, uint32_t *value)
{
    qsizetype pos = 0;
    return text && scanHex(*text, pos, value);
}

/// The leading integer of a text (0 when there is none), as a text's integer value reads.
long long leadingInteger(const QString &text)
{
    const QByteArray latin = text.trimmed().toLatin1();
    const char *begin = latin.constData();
    const char *end = begin + latin.size();
    // std::from_chars takes a minus sign but no plus sign, so a plus has to be stepped over first.
    if (begin != end && *begin == '+')
        ++begin;
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // from_chars leaves `value` unchanged on overflow, so the limit is returned by sign; a huge
    // version number still compares as high.
    if (ec == std::errc::result_out_of_range)
        return (begin != end && *begin == '-') ? LLONG_MIN : LLONG_MAX;
    return ptr == begin ? 0 : value;
}

/// The leading float of a text (0 when there is none), independent of the locale.
float leadingFloat(const QString &text)
{
    const QByteArray latin = text.trimmed().toLatin1();
    const char *begin = latin.constData();
    const char *end = begin + latin.size();
    if (begin != end && *begin == '+')
        ++begin;
    float value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    // An out-of-range float counts as none, unlike the integer reader, which saturates.
    return (ptr == begin || ec != std::errc()) ? 0.0f : value;
}

/// For the merged-record dump only: "host:port", or the bytes in hex when they hold no address.
QString printableAddress(const QByteArray &address)
{
    const CWSocketAddress socketAddress = CWSocketAddress::fromBytes(address);
    return socketAddress.isValid() ? socketAddress.description() : QString::fromLatin1(address.toHex());
}

} // namespace

CWRemoteSpeakerRecord::CWRemoteSpeakerRecord(const QList<CWServiceRecordRef> &services) : mServices(services)
{
    // The name comes first because loading the personality logs it.
    _parseServiceName();
    reloadNetService();
}

QList<CWServiceRecordRef> CWRemoteSpeakerRecord::combinedNetServices() const
{
    QList<CWServiceRecordRef> all = mServices;
    // Takes the partner's own list, not its combined one, so two records that are each other's
    // partner do not recurse.
    if (const CWRemoteSpeakerRecord *partner = stereoPartnerRecord())
        all += partner->netServices();
    return all;
}

// Works from `mServices` alone and can be repeated, since each result is cleared before it is
// rebuilt. MAC address, name and long identifier are not touched.
void CWRemoteSpeakerRecord::reloadNetService()
{
    mAddresses.clear();
    // Assignment, not appending: with several matching records the last one supplies the whole
    // list. A record of the AirPlay type contributes TXT keys but no addresses.
    for (const CWServiceRecordRef &service : mServices)
        if (service->type == CWRAOPServiceType || service->type == CWZizaridSpeakerServiceType)
            mAddresses = CWNetworkAddress::prioritizedAddresses(service->addresses);

    // A key found in several records takes the last record's value.
    mTXTRecord.clear();
    for (const CWServiceRecordRef &service : mServices)
        for (auto it = service->txtRecord.cbegin(); it != service->txtRecord.cend(); ++it)
            mTXTRecord.insert(it.key(), it.value());

    // Starting from a fresh object drops values set from outside too, such as
    // supportsGetParameter, which returns to 0 and must be set again after a reload.
    mPersonality = CWRemoteSpeakerPersonality();
    _setPersonalityFromTXTRecord();

    if (FNDebugCenter::sharedCenter().isDebuggerActive(kZizaridChannel)) {
        FNLogDebuggerMessage(kZizaridChannel, QStringLiteral("\tMerged TXT Record:"));
        for (auto it = mTXTRecord.cbegin(); it != mTXTRecord.cend(); ++it) {
            QStringDecoder decoder(QStringDecoder::Utf8);
            QString value = decoder.decode(it.value());
            // Values that are not valid UTF-8 are shown in hex, so binary TXT data stays readable
            // in the log.
            if (decoder.hasError())
                value = QStringLiteral("<%1>").arg(QString::fromLatin1(it.value().toHex()));
            FNLogDebuggerMessage(kZizaridChannel, QStringLiteral("\t\t- %1: %2").arg(it.key(), value));
        }
        FNLogDebuggerMessage(kZizaridChannel, QStringLiteral("\tMerged Addresses:"));
        for (const QByteArray &address : mAddresses)
            FNLogDebuggerMessage(kZizaridChannel, QStringLiteral("\t\t- %1").arg(printableAddress(address)));
    }
}

// Goes through the records in order, later ones overwriting what earlier ones set, then fills
// whatever is still empty. "AABBCCDDEEFF@Kitchen" gives the MAC address "AABBCCDDEEFF" and the
// name "Kitchen".
void CWRemoteSpeakerRecord::_parseServiceName()
{
    for (const CWServiceRecordRef &service : mServices) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Parsing service %s (%s)", qUtf8Printable(service->name),
                     qUtf8Printable(service->type));
        if (service->type == CWRAOPServiceType || service->type == CWZizaridSpeakerServiceType) {
            _netServiceName = service->name;
            // The first "@" separates, so any further "@" stays part of the speaker name.
            const qsizetype at = service->name.indexOf(u'@');
            if (at >= 0) {
                mServiceMACAddress = service->name.left(at);
                if (at + 1 < service->name.size())
                    _speakerName = service->name.mid(at + 1);
            } else if (!service->name.isEmpty()) {
                _speakerName = service->name;
            }
        } else if (service->type == CWAirPlayServiceType) {
            // This record's name carries no MAC address, so an identifier from an earlier record
            // is dropped. Unless a later record sets one again, it is composed below from MAC
            // address and name.
            _netServiceName.clear();
            _speakerName = service->name;
            const auto deviceID = service->txtRecord.constFind(QStringLiteral("deviceid"));
            // Removing the colons gives the form used in front of the "@": "AA:BB:CC:DD:EE:FF"
            // becomes "AABBCCDDEEFF".
            if (deviceID != service->txtRecord.cend())
                mServiceMACAddress = QString::fromUtf8(*deviceID).remove(u':');
        } else {
            continue;
        }
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Speaker Service set %s, %s, %s", qUtf8Printable(mServiceMACAddress),
                     qUtf8Printable(_speakerName), qUtf8Printable(_netServiceName));
    }
    if (mServiceMACAddress.isEmpty()) {
        // Not a secret: only a stand-in identity for a record that named none.
        auto *random = QRandomGenerator::global();
        // Eight hex digits from a 31-bit number and four from 0 to 65534 make twelve, the length
        // of a MAC address without colons. The result differs between objects, so it cannot serve
        // to recognize a speaker later.
        mServiceMACAddress = QString::asprintf("%08lX%04lX", static_cast<unsigned long>(random->generate() & 0x7FFFFFFF),
                                               static_cast<unsigned long>((random->generate() & 0x7FFFFFFF) % 65535));
    }
    if (_speakerName.isEmpty())
        _speakerName = QStringLiteral("(Untitled)");
    // Has to come last, because it is built from the two values completed above.
    if (_netServiceName.isEmpty())
        _netServiceName = QStringLiteral("%1@%2").arg(mServiceMACAddress, _speakerName);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Speaker Service finalized %s, %s, %s", qUtf8Printable(mServiceMACAddress),
                 qUtf8Printable(_speakerName), qUtf8Printable(_netServiceName));
}

std::optional<QString> CWRemoteSpeakerRecord::txtString(const QString &key) const
{
    const auto it = mTXTRecord.constFind(key);
    // A key with a null value is treated like a missing key.
    if (it == mTXTRecord.cend() || it->isNull())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(*it);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> CWRemoteSpeakerRecord::txtString(const QString &key, const QString &fallbackKey) const
{
    // The fallback is also consulted when the first key exists but its value is not valid UTF-8.
    if (auto text = txtString(key))
        return text;
    return txtString(fallbackKey);
}

QString CWRemoteSpeakerRecord::airplayModel() const
{
    return txtString(QStringLiteral("am"), QStringLiteral("model")).value_or(QString());
}

bool CWRemoteSpeakerRecord::isDezovurOdarazar() const
{
    // The own receiver advertises "ksst" = "svs" and "ksstx" = "isvs".
    const auto kind = txtString(QStringLiteral("ksst"), QStringLiteral("ksstx"));
    if (!kind)
        return false;
    // Compares whole list elements in lower case, so "SVS,x" matches while "svs2" does not.
    const QStringList parts = kind->toLower().split(u',');
    return parts.contains(QStringLiteral("svs")) || parts.contains(QStringLiteral("isvs"));
}

QString CWRemoteSpeakerRecord::dezovurOdarazarMachine() const
{
    return txtString(QStringLiteral("ksmach")).value_or(QString());
}

QByteArray CWRemoteSpeakerRecord::dezovurOdarazarKeyFingerprint() const
{
    // Lower-cased here, so anything compared with it must be in lower case as well.
    return txtString(QStringLiteral("ksrk")).value_or(QString()).toLatin1().toLower();
}

QString CWRemoteSpeakerRecord::remoteSpeakerAudioFormats() const
{
    // A receiver that lists no formats is taken to play ALAC.
    return txtString(QStringLiteral("ksAudioFormats")).value_or(QStringLiteral("ALAC"));
}

QString CWRemoteSpeakerRecord::tightSyncID() const
{
    // Null without a "tsid" key, and isStereoPaired() tests exactly that; returning a non-null
    // default would make every speaker count as paired.
    return txtString(QStringLiteral("tsid")).value_or(QString());
}

QString CWRemoteSpeakerRecord::audioGroupName() const
{
    return txtString(QStringLiteral("gpn")).value_or(QString());
}

bool CWRemoteSpeakerRecord::isStereoPairable() const
{
    return startsWithAny(airplayModel(), {"AudioAccessory1", "AudioAccessory5", "AudioAccessory6"});
}

bool CWRemoteSpeakerRecord::canPlayOwnMedia() const
{
    // The comma is part of the prefix: "AppleTV1,1" matches, "AppleTV11,1" does not.
    return airplayModel().startsWith(QLatin1String("AppleTV1,"));
}

bool CWRemoteSpeakerRecord::isAppleTV() const
{
    return airplayModel().startsWith(QLatin1String("AppleTV"));
}

bool CWRemoteSpeakerRecord::isOSReceiver() const
{
    // The own receiver is ruled out first, whatever model it advertises.
    return !isDezovurOdarazar()
        && startsWithAny(airplayModel(), {"MacBook", "PowerBook", "iMac", "Macmini", "MacPro", "PowerMac"});
}

int32_t CWRemoteSpeakerRecord::authorizationType() const
{
    if (txtString(QStringLiteral("pw")) == QStringLiteral("true"))
        return CWAuthorizationTypePassword;
    uint32_t flags = 0;
    // Bit 0x80 asks for a password: "0x84" does, "0x4" does not. Missing or unreadable flags count
    // as no password.
    if (parseHex(txtString(QStringLiteral("sf"), QStringLiteral("flags")), &flags) && (flags & 0x80))
        return CWAuthorizationTypePassword;
    return CWAuthorizationTypeNone;
}

bool CWRemoteSpeakerRecord::isBadHomepodVersionForPairing() const
{
    const auto version = txtString(QStringLiteral("osvers"));
    if (!version)
        return false;
    const float value = leadingFloat(*version);
    // The bounds lie slightly beside the versions meant, to allow for float rounding: 15.0 and
    // 15.3 are inside, 14.9 and 15.4 (about 15.3999996 as a float) outside. Text after the second
    // number is ignored, so "15.1.2" reads as 15.1.
    return value > 14.999 && value < 15.399;
}

// Joins the two comma-separated 32-bit words, low word first: "0x5A7FFFF7,0x1E" becomes
// 0x1E5A7FFFF7. Without a second word the upper half is 0, and without the key the result is 0.
uint64_t CWRemoteSpeakerRecord::_bonjourFeatureFlags() const
{
    const auto text = txtString(QStringLiteral("ft"), QStringLiteral("features"));
    if (!text)
        return 0;
    qsizetype pos = 0;
    uint32_t low = 0, high = 0;
    scanHex(*text, pos, &low);
    // `pos` now stands directly behind the first number; the second is read only if a comma
    // follows at once.
    if (pos < text->size() && (*text)[pos] == u',') {
        ++pos;
        scanHex(*text, pos, &high);
    }
    return (uint64_t(high) << 32) | low;
}

bool CWRemoteSpeakerRecord::_connecting_WantsPairVerify() const
{
    uint32_t flags = 0;
    // Readable flags with neither 0x200 nor 0x8 set rule pair-verify out. Missing or unreadable
    // flags do not, and leave the decision to the presence of "pk".
    if (parseHex(txtString(QStringLiteral("sf"), QStringLiteral("flags")), &flags) && (flags & 0x208) == 0)
        return false;
    return mTXTRecord.contains(QStringLiteral("pk"));
}

bool CWRemoteSpeakerRecord::_connecting_WantsAuthSetup() const
{
    const uint64_t flags = _bonjourFeatureFlags();
    // The first test requires a non-zero high word, so a receiver that sends one 32-bit word never
    // qualifies, even with bit 26 set.
    return flags > 0xFFFFFFFFull && (flags & (uint64_t(1) << 26));
}

bool CWRemoteSpeakerRecord::_connecting_wantsAppleChallenge() const
{
    const auto types = txtString(QStringLiteral("et"));
    // Matches a whole element: "0,1" qualifies, "0,10" does not.
    return types && types->split(u',').contains(QStringLiteral("1"));
}

bool CWRemoteSpeakerRecord::_wantsLowercaseAuthorization() const
{
    // Only the long key counts; "ft" alone says nothing about the Digest case.
    if (mTXTRecord.contains(QStringLiteral("features")))
        return true;
    return txtString(QStringLiteral("da")) == QStringLiteral("true");
}

bool CWRemoteSpeakerRecord::_connecting_WantsAP2() const
{
    const QString model = airplayModel();
    const bool own = isDezovurOdarazar();
    // Needs the personality to be filled already. "Mac" covers MacBook, Macmini and MacPro, while
    // "iMac" needs its own entry.
    const bool wants = mPersonality.isOS27OrHigher() == 1
        && startsWithAny(model, {"AppleTV", "AudioAccessory", "Mac", "iMac"}) && !own;
    // Bit 48 of the feature flags is logged for diagnosis and has no influence on the result.
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: %s: model=%s isOS27OrHigher=%d transientPairing=%d dezovurOdarazar=%d -> %s",
                 qUtf8Printable(_speakerName), qUtf8Printable(model), mPersonality.isOS27OrHigher(),
                 int((_bonjourFeatureFlags() >> 48) & 1), int(own), wants ? "AirPlay 2" : "AirPlay 1");
    return wants;
}

QStringList CWRemoteSpeakerRecord::surveyDeviceTags() const
{
    if (isDezovurOdarazar()) {
        const QString machine = dezovurOdarazarMachine();
        // Without a machine name the own receiver is reported as a Mac, and the third element is
        // left out.
        if (machine.isNull())
            return {QStringLiteral("SVS"), QStringLiteral("Mac")};
        QString kind = QStringLiteral("Mac");
        if (startsWithAny(machine, {"iPhone", "iPad", "iPod"}))
            kind = QStringLiteral("iOS");
        else if (machine.startsWith(QLatin1String("Win32")))
            kind = QStringLiteral("Win");
        else if (machine.startsWith(QLatin1String("Android")))
            kind = QStringLiteral("Android");
        else if (machine.startsWith(QLatin1String("Linux")))
            kind = QStringLiteral("Linux");
        return {QStringLiteral("SVS"), kind, machine};
    }
    const QString model = airplayModel();
    if (model.isNull())
        return {QStringLiteral("AirPlay"), QStringLiteral("APX")};
    QString kind = QStringLiteral("Unknown");
    if (model.startsWith(QLatin1String("AppleTV")))
        kind = QStringLiteral("ATV");
    else if (model.startsWith(QLatin1String("AirPort")))
        kind = QStringLiteral("APX");
    return {QStringLiteral("AirPlay"), kind, model};
}

// The model is passed in, but the choice between single and pair icon depends on this record's own
// pairing state.
QString CWRemoteSpeakerRecord::imageNameForAirplayModel(const QString &model) const
{
    if (model.isNull() || model.startsWith(QLatin1String("AirPort")))
        return QStringLiteral("sv_icon_apx");
    if (model.startsWith(QLatin1String("AppleTV")))
        return QStringLiteral("sv_icon_atv");
    if (startsWithAny(model, {"AudioAccessory1", "AudioAccessory6"}))
        return isStereoPaired() ? QStringLiteral("sv_icon_homepod_pair") : QStringLiteral("sv_icon_homepod");
    if (model.startsWith(QLatin1String("AudioAccessory5")))
        return isStereoPaired() ? QStringLiteral("sv_icon_homepod_mini_pair") : QStringLiteral("sv_icon_homepod_mini");
    if (startsWithAny(model, {"MacBook", "PowerBook", "iMac", "Macmini", "MacPro", "PowerMac"}))
        return QStringLiteral("sv_icon_airplay-system");
    return QStringLiteral("sv_icon_apspeaker");
}

int32_t CWRemoteSpeakerRecord::_preferredAudioFormat() const
{
    // The receiver's order decides: "L16,ALAC" gives L16, "ALAC,L16" gives ALAC. Names must match
    // exactly, and unknown ones are skipped.
    for (const QString &format : remoteSpeakerAudioFormats().split(u',')) {
        if (format == QLatin1String("L16"))
            return CWAudioFormatL16;
        // Encrypted is only the starting point; the caller lowers it to plain ALAC when the
        // receiver offers no encryption.
        if (format == QLatin1String("ALAC"))
            return CWAudioFormatEncryptedALAC;
    }
    return CWAudioFormatNone;
}

// Expects a freshly reset personality and a merged TXT dictionary. In the branch for the own
// receiver isOS27OrHigher stays at 0, which also keeps AirPlay 2 off there.
void CWRemoteSpeakerRecord::_setPersonalityFromTXTRecord()
{
    if (isDezovurOdarazar()) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s is Zizarid Speakers, setting personality to match",
                     qUtf8Printable(_speakerName));
        const QString machine = dezovurOdarazarMachine();
        // A missing "ksCWR" differs from "true" and so keeps metadata over RTSP on. The machine
        // must be exactly "Android" here, whereas the survey tags accept it as a prefix.
        const bool rtspMetadata = machine == QLatin1String("Android")
            && txtString(QStringLiteral("ksCWR")) != QStringLiteral("true");
        if (rtspMetadata) {
            mPersonality.setAcceptsAlbumArt(2);
            mPersonality.setAcceptsMetadata(2);
            // Progress has the opposite sense to the other two: 1 accepts it, while for artwork
            // and text 2 accepts.
            mPersonality.setAcceptsProgress(1);
        } else {
            mPersonality.setAcceptsAlbumArt(1);
            mPersonality.setAcceptsMetadata(1);
            mPersonality.setAcceptsProgress(2);
        }
        mPersonality.setWantsAppleChallenge(2);
        mPersonality.setWantsPairVerifyHandshake(2);
        // ALAC goes encrypted only to a receiver that offers it: one without a key of its own
        // could not unwrap the audio key and would refuse the session.
        int32_t format = _preferredAudioFormat();
        // The "et" key is used here only as the offer of encryption; the challenge itself was
        // switched off above.
        if (format == CWAudioFormatEncryptedALAC && !_connecting_wantsAppleChallenge())
            format = CWAudioFormatALAC;
        mPersonality.setAudioFormat(format);
    } else {
        mPersonality.setWantsPairVerifyHandshake(_connecting_WantsPairVerify() ? 1 : 2);
        const bool challenge = _connecting_wantsAppleChallenge();
        mPersonality.setWantsAppleChallenge(challenge ? 1 : 2);
        // Challenge and encryption go together for other receivers, since both follow from "1" in
        // "et".
        mPersonality.setAudioFormat(challenge ? CWAudioFormatEncryptedALAC : CWAudioFormatALAC);

        // A present "md" takes precedence over the feature bits. "0,1" accepts text and artwork
        // but no progress; a value that is not text turns all three off rather than falling back
        // to the bits.
        if (mTXTRecord.contains(QStringLiteral("md"))) {
            if (const auto md = txtString(QStringLiteral("md"))) {
                const QStringList kinds = md->split(u',');
                mPersonality.setAcceptsMetadata(kinds.contains(QStringLiteral("0")) ? 2 : 1);
                mPersonality.setAcceptsAlbumArt(kinds.contains(QStringLiteral("1")) ? 2 : 1);
                mPersonality.setAcceptsProgress(kinds.contains(QStringLiteral("2")) ? 1 : 2);
            } else {
                mPersonality.setAcceptsMetadata(1);
                mPersonality.setAcceptsAlbumArt(1);
                mPersonality.setAcceptsProgress(2);
            }
        } else {
            // Bits 15, 16 and 17 stand for artwork, progress and text, so 0x38000 accepts all
            // three and missing flags accept none.
            const uint64_t flags = _bonjourFeatureFlags();
            mPersonality.setAcceptsAlbumArt((flags & (uint64_t(1) << 15)) ? 2 : 1);
            mPersonality.setAcceptsProgress((flags & (uint64_t(1) << 16)) ? 1 : 2);
            mPersonality.setAcceptsMetadata((flags & (uint64_t(1) << 17)) ? 2 : 1);
        }

        mPersonality.setIsOS27OrHigher(2);
        if (const auto version = txtString(QStringLiteral("ov"))) {
            // Only the part before the first dot counts: "27.1" gives 27 and sets 1, "26.4" gives
            // 26 and leaves 2.
            if (leadingInteger(version->split(u'.').first()) >= 27)
                mPersonality.setIsOS27OrHigher(1);
        }
    }
    mPersonality.setWantsLowercaseAuthorization(_wantsLowercaseAuthorization() ? 1 : 2);
}
