#pragma once
/// One source a sender offers to play from, under the source type it was listed with.

#include <QImage>
#include <QString>
#include <QVariantMap>

#include <optional>

class SVSAudioSource
{
public:
    /// From one entry of a getSourceList reply; none when its name or identifier is not a string.
    static std::optional<SVSAudioSource> initWithCWRSource(const QVariantMap &source, const QString &type);

    const QString &friendlyName() const { return m_friendlyName; }
    const QString &identifier() const { return m_identifier; }
    const QImage &icon() const { return m_icon; }
    const QString &type() const { return m_type; }

private:
    QString m_friendlyName;
    QString m_identifier;
    QImage m_icon;
    QString m_type;
};
