#pragma once
/// The speakers a sender reports, by long identifier, kept current from the sender's speaker
/// dictionaries: whole lists when subscribing and when speakers come and go, and one change at a
/// time (connected, name, password, volume). Each call answers whether the list changed.
///
/// The list holds at most `kMaximumSpeakers`: a sender's own list is a few dozen, and one that
/// reports tens of thousands would otherwise have the receiver keep and show them all. Speakers
/// beyond that, and speakers whose identifier or type is longer than any sender's, are not taken.

#include "dezovurodarazar/remote/SVSRemoteSpeaker.h"

#include <QHash>
#include <QList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

/// The identifier older senders give the computer's own output, which they send without a type.
inline const QString SVSLocalSpeakerLongIdentifier = QStringLiteral("com.rizudoza.zizarid.LocalSpeaker");

class SVSRemoteSpeakerList
{
public:
    static constexpr qsizetype kMaximumSpeakers = 1000;

    bool addSpeakers(const QVariantList &speakers);
    bool removeSpeakers(const QVariantList &speakers);
    bool changeSpeakerConnected(const QVariantMap &change);
    bool changeSpeakerName(const QVariantMap &change);
    bool changeSpeakerPassword(const QVariantMap &change);
    bool changeSpeakerVolume(const QVariantMap &change);

    /// Every speaker, in no set order.
    QList<std::shared_ptr<SVSRemoteSpeaker>> speakers() const { return m_speakers.values(); }
    std::shared_ptr<SVSRemoteSpeaker> speakerWithIdentifier(const QString &longIdentifier) const
    {
        return m_speakers.value(longIdentifier);
    }

private:
    /// Applies one change to the speaker it names: `isValid` checks the value under `key`, `apply`
    /// sets it and answers whether that changed the speaker. A change without a speaker identifier
    /// is logged with `invalidText`; an unknown speaker is no change.
    bool changeSpeaker(const QVariantMap &change, const char *invalidText, const QString &key,
                       bool (*isValid)(const QVariant &), const std::function<bool(SVSRemoteSpeaker &, const QVariant &)> &apply);
    /// The same for a yes-or-no value: a change only when it differs from the speaker's.
    bool changeSpeakerFlag(const QVariantMap &change, const char *invalidText, const QString &key,
                           bool (SVSRemoteSpeaker::*get)() const, void (SVSRemoteSpeaker::*set)(bool));

    QHash<QString, std::shared_ptr<SVSRemoteSpeaker>> m_speakers;
};
