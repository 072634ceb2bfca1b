/*
 * Wraps the protobuf CastMessage in Qt types and converts it to and from the bytes on the wire.
 * Incoming bytes are parsed and checked for completeness before an object is handed out; outgoing
 * ones get a four-byte length in front. Strings cross the boundary as UTF-8. A JSON payload is
 * kept as a map beside the protobuf text, so that it need not be parsed at every read.
 */
#include "Cast/CXCastMessage.h"

#include "protobuf/cast_channel.pb.h"

#include "foundation/JSONSerialization.h"

using extensions::api::cast_channel::CastMessage;

namespace {

std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

// A new message starts with a protocol version already set. Parsing clears the message first, so a
// received one carries the sender's version and not this default.
CXCastMessage::CXCastMessage() : _message(std::make_unique<CastMessage>())
{
    _message->set_protocol_version(CastMessage::CASTV2_1_0);
}

// Defaulted here, where the protobuf header makes CastMessage a complete type, as deleting it
// requires.
CXCastMessage::~CXCastMessage() = default;

// Copies the protobuf message itself, so the two objects can be changed independently; the decoded
// payload goes along.
CXCastMessage::CXCastMessage(const CXCastMessage &other)
    : _message(std::make_unique<CastMessage>(*other._message)), _payload(other._payload)
{
}

CXCastMessage &CXCastMessage::operator=(const CXCastMessage &other)
{
    if (this != &other) {
        *_message = *other._message;
        _payload = other._payload;
    }
    return *this;
}

// Takes one whole frame as data() makes it. The length prefix is skipped, not interpreted, so the
// caller must already have cut the stream into frames. Exactly four bytes leave an empty message,
// which the completeness check turns down.
std::shared_ptr<CXCastMessage> CXCastMessage::initWithData(const QByteArray &frame)
{
    if (frame.size() < 4)
        return nullptr;
    return initWithMessageBytes(frame.constData() + 4, frame.size() - 4);
}

std::shared_ptr<CXCastMessage> CXCastMessage::initWithMessageBytes(const char *bytes, qsizetype length)
{
    auto message = std::make_shared<CXCastMessage>();
    // Malformed input fails the parse; a missing required field (an enum value outside its
    // enumeration leaves its field absent) fails the completeness check. The checked parse
    // would also log every incomplete message a device sends.
    if (!message->_message->ParsePartialFromArray(bytes, int(length)) || !message->_message->IsInitialized())
        return nullptr;
    return message;
}

bool CXCastMessage::hasProtocolVersion() const { return _message->has_protocol_version(); }
CXProtocolVersion CXCastMessage::protocolVersion() const { return CXProtocolVersion(_message->protocol_version()); }
void CXCastMessage::setProtocolVersion(CXProtocolVersion version)
{
    // A number that the protobuf enumeration does not know is ignored and the earlier value stays.
    if (CastMessage::ProtocolVersion_IsValid(int(version)))
        _message->set_protocol_version(CastMessage::ProtocolVersion(version));
}

bool CXCastMessage::hasSourceID() const { return _message->has_source_id(); }
QString CXCastMessage::sourceID() const { return fromUtf8(_message->source_id()); }
void CXCastMessage::setSourceID(const QString &sourceID) { _message->set_source_id(utf8(sourceID)); }

bool CXCastMessage::hasDestinationID() const { return _message->has_destination_id(); }
QString CXCastMessage::destinationID() const { return fromUtf8(_message->destination_id()); }
void CXCastMessage::setDestinationID(const QString &destinationID) { _message->set_destination_id(utf8(destinationID)); }

// Protobuf adds the underscore to the accessor because namespace is a C++ keyword.
bool CXCastMessage::hasNamespaceProtocol() const { return _message->has_namespace_(); }
QString CXCastMessage::namespaceProtocol() const { return fromUtf8(_message->namespace_()); }
void CXCastMessage::setNamespaceProtocol(const QString &namespaceProtocol) { _message->set_namespace_(utf8(namespaceProtocol)); }

bool CXCastMessage::hasPayloadType() const { return _message->has_payload_type(); }
CXPayloadType CXCastMessage::payloadType() const { return CXPayloadType(_message->payload_type()); }
void CXCastMessage::setPayloadType(CXPayloadType type)
{
    if (CastMessage::PayloadType_IsValid(int(type)))
        _message->set_payload_type(CastMessage::PayloadType(type));
}

bool CXCastMessage::hasPayloadUTF8() const { return _message->has_payload_utf8(); }
QString CXCastMessage::payloadUTF8() const { return fromUtf8(_message->payload_utf8()); }
void CXCastMessage::setPayloadUTF8(const QString &payload) { _message->set_payload_utf8(utf8(payload)); }

bool CXCastMessage::hasPayloadBinary() const { return _message->has_payload_binary(); }
QByteArray CXCastMessage::payloadBinary() const
{
    // The size is passed explicitly here and in the setter, so zero bytes inside the payload
    // survive.
    const std::string &bytes = _message->payload_binary();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}
void CXCastMessage::setPayloadBinary(const QByteArray &payload)
{
    _message->set_payload_binary(payload.constData(), size_t(payload.size()));
}

// Decodes the text payload on first use and keeps the map for later calls. Only a STRING payload
// whose top level is a JSON object counts; an array, malformed text or a binary payload gives an
// empty map. Such a failure is not remembered, so the next call tries again.
QVariantMap CXCastMessage::payloadJSON() const
{
    if (!_payload && _message->has_payload_type() && _message->payload_type() == CastMessage::STRING
        && _message->has_payload_utf8()) {
        const std::string &text = _message->payload_utf8();
        const QVariant object = JSONSerialization::JSONObjectWithData(QByteArray(text.data(), qsizetype(text.size())));
        if (object.typeId() == QMetaType::QVariantMap)
            _payload = object.toMap();
    }
    return _payload.value_or(QVariantMap());
}

void CXCastMessage::setPayloadJSON(const QVariantMap &payload)
{
    Error error;
    const QByteArray json = JSONSerialization::dataWithJSONObject(payload, JSONSerialization::WritingOption::Compact, &error);
    // Empty output means that the map could not be written as JSON, and the message is left
    // untouched. An empty map is no such case, since it becomes the two characters "{}".
    if (json.isEmpty())
        return;
    _message->set_payload_type(CastMessage::STRING);
    _message->set_payload_utf8(json.constData(), size_t(json.size()));
    // Kept as given, so payloadJSON returns it without parsing the text just written.
    _payload = payload;
}

QByteArray CXCastMessage::data() const
{
    // ByteSizeLong also stores the sizes that SerializeWithCachedSizesToArray relies on, so it
    // must come first, with no change to the message in between.
    const size_t length = _message->ByteSizeLong();
    QByteArray frame(qsizetype(length + 4), Qt::Uninitialized);
    auto *bytes = reinterpret_cast<uint8_t *>(frame.data());
    // The length goes out with its highest byte first and does not count the prefix: a message of
    // 300 bytes starts with 0, 0, 1, 44 and makes a frame of 304 bytes.
    bytes[0] = uint8_t(length >> 24);
    bytes[1] = uint8_t(length >> 16);
    bytes[2] = uint8_t(length >> 8);
    bytes[3] = uint8_t(length);
    _message->SerializeWithCachedSizesToArray(bytes + 4);
    return frame;
}
