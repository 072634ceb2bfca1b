#pragma once
/// One speaker of a sender, as the sender reports it: who it is, whether it plays, its volume.

#include <QString>

#include <memory>

class SVSRemoteSpeaker
{
public:
    SVSRemoteSpeaker(const QString &longIdentifier, const QString &name, const QString &type);
    /// A speaker needs an identifier, a name and a type: none without.
    static std::shared_ptr<SVSRemoteSpeaker> initWithLongIdentifier(const QString &longIdentifier, const QString &name,
                                                                     const QString &type);

    const QString &longIdentifier() const { return m_longIdentifier; }
    const QString &name() const { return m_name; }
    const QString &type() const { return m_type; }
    float volume() const { return m_volume; }
    bool isConnected() const { return m_isConnected; }
    bool hasPassword() const { return m_hasPassword; }

    /// Names longer than the receiver shows are cut.
    void setName(const QString &name);
    void setConnected(bool connected) { m_isConnected = connected; }
    void setHasPassword(bool hasPassword) { m_hasPassword = hasPassword; }
    /// A value outside 0 to 1 (or not a number) is logged and ignored.
    void setVolume(float volume);

    /// Speakers are the same speaker when their long identifiers are.
    bool isEqual(const SVSRemoteSpeaker &other) const { return m_longIdentifier == other.m_longIdentifier; }
    bool operator==(const SVSRemoteSpeaker &other) const { return isEqual(other); }
    size_t hash() const;

private:
    QString m_longIdentifier;
    QString m_name;
    QString m_type;
    bool m_hasPassword = false;
    bool m_isConnected = false;
    float m_volume = 0;
};
