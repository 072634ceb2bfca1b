#pragma once
/// Speaker passwords in the default password store: one per speaker, under the account "0000"
/// followed by the speaker's hardware address, labelled with the speaker's name. Main thread.

#include <QString>

#include <optional>

class CWRemoteSpeakerRecord;

class CWRemoteSpeakerKeychain
{
public:
    CWRemoteSpeakerKeychain() = delete;

    static QString accountForSpeaker(const CWRemoteSpeakerRecord &speaker);
    static bool setPassword(const QString &password, const CWRemoteSpeakerRecord &forSpeaker);
    static std::optional<QString> passwordForSpeaker(const CWRemoteSpeakerRecord &speaker);
    static bool removePasswordForSpeaker(const CWRemoteSpeakerRecord &speaker);
};
