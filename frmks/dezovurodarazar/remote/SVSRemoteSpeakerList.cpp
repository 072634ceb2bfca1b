// The speakers a sender reports, kept current from its speaker dictionaries.
#include "dezovurodarazar/remote/SVSRemoteSpeakerList.h"

#include "dezovurodarazar/remote/SVSRemoteValues.h"
#include "dorovirivev/DodovevazuVocabulary.h"

#include <QCoreApplication>

using svs_remote::describe;
using svs_remote::isNonEmptyString;
using svs_remote::isNumber;

namespace {

// The entry is described inside the lambda, so a flood of bad entries costs no JSON text for lines
// the rate limiter holds back.
void logInvalidSpeaker(const QVariant &entry)
{
    svs_remote::logFromSender([&entry] { return QStringLiteral("Invalid speaker dictionary: %1").arg(describe(entry)); });
}

/// A text a sender names something by: non-empty and no longer than any text the receiver keeps.
bool isIdentifyingText(const QVariant &value)
{
    // Too long a text is refused, not cut: two identifiers that differ only after character 1024
    // would become one speaker if cut. Exactly 1024 characters still pass.
    return isNonEmptyString(value) && value.toString().size() <= svs_remote::kMaximumTextLength;
}

/// The long identifier of a speaker dictionary; empty when the entry has none.
QString longIdentifierOf(const QVariant &entry)
{
    if (entry.typeId() != QMetaType::QVariantMap)
        return {};
    // A missing key gives an invalid variant, which fails the string test and so ends as the empty
    // answer the callers look for.
    const QVariant identifier = entry.toMap().value(SVDodovevazuSpeakerLongIdentifierKey);
    return isIdentifyingText(identifier) ? identifier.toString() : QString();
}

/// Older senders send no type: their own output by its fixed identifier, and AirPlay speakers as
/// "MAC@Room".
void typeAndNameWithoutType(const QString &longIdentifier, QString *type, QString *name)
{
    if (longIdentifier == SVSLocalSpeakerLongIdentifier) {
        *type = SVDodovevazuSpeakerTypeLocal;
        *name = QCoreApplication::translate("SVSRemoteSpeakerList", "Computer");
        return;
    }
    *type = SVDodovevazuSpeakerTypeAirplay;
    // Only the first "@" splits: "A1@Den" gives "Den", "A1@Den@Home" gives "Den@Home", "A1@" gives
    // "(Untitled)", and "Den" without one is kept whole.
    const qsizetype at = longIdentifier.indexOf(QLatin1Char('@'));
    if (at < 0)
        *name = longIdentifier;
    else if (at + 1 == longIdentifier.size())
        *name = QCoreApplication::translate("SVSRemoteSpeakerList", "(Untitled)");
    else
        *name = longIdentifier.mid(at + 1);
}

} // namespace

// Each entry stands alone: a bad one is logged and skipped, and the others are still taken. The
// hash is touched only after all checks of an entry have passed, so a refused entry leaves no
// half-filled speaker. The answer is true once one entry was taken, even if it brought the values
// already held.
bool SVSRemoteSpeakerList::addSpeakers(const QVariantList &speakers)
{
    bool changed = false;
    qsizetype refused = 0;
    for (const QVariant &entry : speakers) {
        const QString longIdentifier = longIdentifierOf(entry);
        if (longIdentifier.isEmpty()) {
            logInvalidSpeaker(entry);
            continue;
        }
        // A full list still takes updates for speakers it holds; only new identifiers are turned
        // away. They are counted here and logged as one line after the loop.
        if (m_speakers.size() >= kMaximumSpeakers && !m_speakers.contains(longIdentifier)) {
            ++refused;
            continue;
        }
        const QVariantMap dictionary = entry.toMap();
        QString type, name;
        // The presence of the key decides, not its value: a dictionary with an unusable type is
        // refused and does not fall back to the older form.
        if (dictionary.contains(SVDodovevazuTypeKey)) {
            const QVariant typeValue = dictionary.value(SVDodovevazuTypeKey);
            const QVariant nameValue = dictionary.value(SVDodovevazuSpeakerName);
            // The name may be of any length because SVSRemoteSpeaker cuts it, while the type is
            // stored whole and so has to fit here.
            if (!isIdentifyingText(typeValue) || !isNonEmptyString(nameValue)) {
                logInvalidSpeaker(entry);
                continue;
            }
            type = typeValue.toString();
            name = nameValue.toString();
        } else {
            typeAndNameWithoutType(longIdentifier, &type, &name);
        }
        const QVariant password = dictionary.value(SVDodovevazuSpeakerPasswordKey);
        const QVariant connected = dictionary.value(SVDodovevazuSpeakerConnectedKey);
        const QVariant volume = dictionary.value(SVDodovevazuSpeakerVolumeKey);
        if (!isNumber(password) || !isNumber(connected) || !isNumber(volume)) {
            logInvalidSpeaker(entry);
            continue;
        }
        // The reference is to the slot in the hash: a new identifier gets a null pointer there,
        // which the next lines fill. A speaker already held keeps its object, name and type, and
        // takes only the flags and volume below.
        std::shared_ptr<SVSRemoteSpeaker> &speaker = m_speakers[longIdentifier];
        if (!speaker)
            speaker = std::make_shared<SVSRemoteSpeaker>(longIdentifier, name, type);
        speaker->setConnected(connected.toBool());
        speaker->setHasPassword(password.toBool());
        // A number outside 0 to 1 does not refuse the entry: the speaker is taken and keeps its
        // earlier volume, 0 if it is new.
        speaker->setVolume(volume.toFloat());
        changed = true;
    }
    if (refused > 0)
        svs_remote::logFromSender(QStringLiteral("%1 speakers not taken: the list holds %2 already").arg(refused).arg(kMaximumSpeakers));
    return changed;
}

// Only the identifier is read, so an entry needs no other keys. An identifier the list does not
// hold is passed over without a log line.
bool SVSRemoteSpeakerList::removeSpeakers(const QVariantList &speakers)
{
    bool changed = false;
    for (const QVariant &entry : speakers) {
        const QString longIdentifier = longIdentifierOf(entry);
        if (longIdentifier.isEmpty()) {
            logInvalidSpeaker(entry);
            continue;
        }
        if (m_speakers.remove(longIdentifier))
            changed = true;
    }
    return changed;
}

bool SVSRemoteSpeakerList::changeSpeaker(const QVariantMap &change, const char *invalidText, const QString &key,
                                         bool (*isValid)(const QVariant &),
                                         const std::function<bool(SVSRemoteSpeaker &, const QVariant &)> &apply)
{
    // The checks run in this order: identifier, speaker, value. A change for an unknown speaker
    // therefore ends before its value is looked at, and a bad value there is not logged.
    const QString longIdentifier = longIdentifierOf(change);
    if (longIdentifier.isEmpty()) {
        svs_remote::logFromSender([&] { return QString::fromLatin1(invalidText).arg(describe(change)); });
        return false;
    }
    // The pointer is copied but the speaker is shared, so the change also shows in lists handed
    // out earlier by speakers().
    const std::shared_ptr<SVSRemoteSpeaker> speaker = m_speakers.value(longIdentifier);
    if (!speaker)
        return false;
    const QVariant value = change.value(key);
    if (!isValid(value)) {
        logInvalidSpeaker(change);
        return false;
    }
    return apply(*speaker, value);
}

bool SVSRemoteSpeakerList::changeSpeakerFlag(const QVariantMap &change, const char *invalidText, const QString &key,
                                             bool (SVSRemoteSpeaker::*get)() const, void (SVSRemoteSpeaker::*set)(bool))
{
    return changeSpeaker(change, invalidText, key, isNumber, [get, set](SVSRemoteSpeaker &speaker, const QVariant &value) {
        // Both sides are compared as booleans, so a 1 sent for a flag that is already true is no
        // change.
        if ((speaker.*get)() == value.toBool())
            return false;
        (speaker.*set)(value.toBool());
        return true;
    });
}

bool SVSRemoteSpeakerList::changeSpeakerConnected(const QVariantMap &change)
{
    return changeSpeakerFlag(change, "Invalid connected change request: %1", SVDodovevazuSpeakerConnectedKey,
                             &SVSRemoteSpeaker::isConnected, &SVSRemoteSpeaker::setConnected);
}

bool SVSRemoteSpeakerList::changeSpeakerName(const QVariantMap &change)
{
    // A name always replaces the old one, even the same.
    return changeSpeaker(change, "Invalid name change request: %1", SVDodovevazuSpeakerName, isNonEmptyString,
                         [](SVSRemoteSpeaker &speaker, const QVariant &name) {
                             speaker.setName(name.toString());
                             return true;
                         });
}

bool SVSRemoteSpeakerList::changeSpeakerPassword(const QVariantMap &change)
{
    return changeSpeakerFlag(change, "Invalid password change request: %1", SVDodovevazuSpeakerPasswordKey,
                             &SVSRemoteSpeaker::hasPassword, &SVSRemoteSpeaker::setHasPassword);
}

bool SVSRemoteSpeakerList::changeSpeakerVolume(const QVariantMap &change)
{
    return changeSpeaker(change, "Invalid volume change request: %1", SVDodovevazuSpeakerVolumeKey, isNumber,
                         [](SVSRemoteSpeaker &speaker, const QVariant &volume) {
                             const float before = speaker.volume();
                             speaker.setVolume(volume.toFloat());
                             // Compared after the call because setVolume may refuse the value: 1.5
                             // sent to a speaker at 0.4 leaves 0.4 and answers false, as does 0.4
                             // sent again.
                             return speaker.volume() != before;
                         });
}
