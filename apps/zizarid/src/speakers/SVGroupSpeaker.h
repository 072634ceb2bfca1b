#pragma once
/// A named set of speakers switched on and off as one. It carries no audio of its own: when
/// connected it connects those of its members that are present and idle. Members are kept by
/// long identifier with the name they had when added; the cabinet saves groups in the
/// preferences.

#include "speakers/CWSpeaker.h"

#include <QMap>

class SVGroupSpeaker : public CWSpeaker
{
public:
    /// A group made without a long identifier gets "com.rizudoza.group." and a fresh UUID.
    /// The name must not be null.
    explicit SVGroupSpeaker(const QString &name, const QString &longIdentifier = QString());
    ~SVGroupSpeaker() override;

    QString name() const override;
    QString longIdentifier() const override;
    QStringList surveyDeviceTags() const override;
    unsigned speakerType() const override;
    QIcon icon() const override;
    /// Asks each present, idle member to connect with the group's own connect flags, then
    /// becomes connected, also when no member is present. Nothing when already connected.
    void connect() override;
    /// Disconnects each connected member, then becomes idle. Nothing when already idle.
    void disconnect() override;

    /// A change posts CWSpeakerDidChangeNameNotification. The name must not be null.
    void setName(const QString &name);
    /// Adds a member or replaces an existing member's name.
    void addSpeaker(const QString &longIdentifier, const QString &name);
    void removeSpeaker(const QString &longIdentifier);
    /// Member long identifier -> member name (a copy).
    QMap<QString, QString> speakers() const;

private:
    /// The speakers of the list that are members, groups excepted, in list order.
    QList<std::shared_ptr<CWSpeaker>> members(const QList<std::shared_ptr<CWSpeaker>> &speakers) const;

    QString _longIdentifier;
    QString _name;
    QMap<QString, QString> _speakers;
};
