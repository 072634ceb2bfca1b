#pragma once
/// Stands for a remembered group member that is not present, so that the group editor can list
/// it. It answers the naming questions of a speaker but is not one.

#include <QString>

class SVOfflineSpeaker
{
public:
    /// Neither may be null.
    SVOfflineSpeaker(const QString &longIdentifier, const QString &name);

    QString longIdentifier() const { return _longIdentifier; }
    QString name() const { return _name; }
    QString displayName() const { return _name; }
    /// 6.
    unsigned speakerType() const;

private:
    QString _longIdentifier;
    QString _name;
};
