/*
 * Saves, reads and removes a speaker's password in the default keychain, each under the account
 * that one shared helper builds from the speaker's record.
 */
#include "engine/CWRemoteSpeakerKeychain.h"

#include "dorovirivev/CWKeychainAccess.h"
#include "engine/CWRemoteSpeakerRecord.h"

QString CWRemoteSpeakerKeychain::accountForSpeaker(const CWRemoteSpeakerRecord &speaker)
{
    // Changing this format would leave passwords already saved under the old account unfound.
    return QStringLiteral("0000") + speaker.macAddress();
}

bool CWRemoteSpeakerKeychain::setPassword(const QString &password, const CWRemoteSpeakerRecord &forSpeaker)
{
    // The name takes no part in lookup or removal, so a renamed speaker keeps its password.
    return CWKeychainAccess::defaultKeychain().setPassword(password, accountForSpeaker(forSpeaker), forSpeaker.name());
}

std::optional<QString> CWRemoteSpeakerKeychain::passwordForSpeaker(const CWRemoteSpeakerRecord &speaker)
{
    return CWKeychainAccess::defaultKeychain().passwordForAccount(accountForSpeaker(speaker));
}

bool CWRemoteSpeakerKeychain::removePasswordForSpeaker(const CWRemoteSpeakerRecord &speaker)
{
    return CWKeychainAccess::defaultKeychain().removePasswordForAccount(accountForSpeaker(speaker));
}
