#pragma once
/// One message of a Cast device's channel: the CastMessage with its JSON payload cached, and the
/// frame (a 4-byte big-endian length, then the message) that carries it on the TLS stream.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace extensions::api::cast_channel {
class CastMessage;
}

/// The longest message a frame may announce.
inline constexpr unsigned CXDeviceMessageSizeMaximum = 131072;
/// The port of a device's channel.
inline constexpr unsigned CXDeviceDefaultPort = 8009;

enum class CXProtocolVersion { CASTV2_1_0 = 0 };
enum class CXPayloadType { STRING = 0, BINARY = 1 };

class CXCastMessage
{
public:
    /// A message whose protocol version is set (CASTV2_1_0); nothing else is.
    CXCastMessage();
    ~CXCastMessage();
    CXCastMessage(const CXCastMessage &other);
    CXCastMessage &operator=(const CXCastMessage &other);

    /// The message of a whole frame: its first 4 bytes (the length) are skipped, not compared with
    /// the data's length. None when the data is shorter than 4 bytes or the rest does not parse as
    /// a complete CastMessage.
    static std::shared_ptr<CXCastMessage> initWithData(const QByteArray &frame);
    /// The same for a message without its frame header.
    static std::shared_ptr<CXCastMessage> initWithMessageBytes(const char *bytes, qsizetype length);

    bool hasProtocolVersion() const;
    CXProtocolVersion protocolVersion() const;
    void setProtocolVersion(CXProtocolVersion version);
    bool hasSourceID() const;
    QString sourceID() const;
    void setSourceID(const QString &sourceID);
    bool hasDestinationID() const;
    QString destinationID() const;
    void setDestinationID(const QString &destinationID);
    bool hasNamespaceProtocol() const;
    QString namespaceProtocol() const;
    void setNamespaceProtocol(const QString &namespaceProtocol);
    bool hasPayloadType() const;
    CXPayloadType payloadType() const;
    void setPayloadType(CXPayloadType type);
    bool hasPayloadUTF8() const;
    QString payloadUTF8() const;
    void setPayloadUTF8(const QString &payload);
    bool hasPayloadBinary() const;
    QByteArray payloadBinary() const;
    void setPayloadBinary(const QByteArray &payload);

    /// The payload as a JSON object, decoded once from payload_utf8 (STRING payloads only) and
    /// then kept, also when payload_utf8 changes later; an empty map when there is none.
    QVariantMap payloadJSON() const;
    /// Sets payload_type STRING and payload_utf8 to the compact JSON of the map, which becomes the
    /// cached payload. Nothing changes when the map has no JSON form.
    void setPayloadJSON(const QVariantMap &payload);

    /// The frame for this message: its encoded length (4 bytes, big-endian), then the message.
    QByteArray data() const;

    const extensions::api::cast_channel::CastMessage &message() const { return *_message; }

private:
    std::unique_ptr<extensions::api::cast_channel::CastMessage> _message;
    mutable std::optional<QVariantMap> _payload;
};
