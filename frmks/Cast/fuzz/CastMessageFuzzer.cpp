// A CastMessage from a device and its JSON payload, read the way the buses read it: the parse
// never crashes, what parses encodes to bytes that parse to the same message, and the payload's
// key paths, the reply filters and the key-path parser take whatever the payload holds.

#include "FuzzSupport.h"

#include "Cast/CXCastMessage.h"
#include "Cast/CXCastMessageFilter.h"
#include "Cast/CXKeyPath.h"

namespace {

std::shared_ptr<CXCastMessage> request(const char *type)
{
    auto message = std::make_shared<CXCastMessage>();
    message->setPayloadJSON({{"type", QString::fromLatin1(type)}, {"requestId", qint64(1)},
                             {"appId", QVariantList{"CC1AD845", "ABCD1234"}}});
    return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto message = CXCastMessage::initWithMessageBytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (!message) {
        // The same bytes as a key path.
        CXKeyPathCreateComponents(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
        return 0;
    }
    FUZZ_CHECK(message->hasProtocolVersion() && message->hasSourceID() && message->hasDestinationID()
               && message->hasNamespaceProtocol() && message->hasPayloadType());
    const QByteArray frame = message->data();
    const auto again = CXCastMessage::initWithData(frame);
    FUZZ_CHECK(again && again->data() == frame);

    const QVariantMap payload = message->payloadJSON();
    FUZZ_CHECK(message->payloadJSON() == payload);
    for (const char *path : {"type", "requestId", "status", "status.applications[0].appId",
                             "status.applications[0].namespaces[1].name", "availability.CC1AD845", "reason"})
        ks_objectForKeyPath(payload, QString::fromLatin1(path));
    CXKeyPathCopyDescription(QVariant(payload));
    CXKeyPathCreateComponents(message->payloadUTF8());

    for (const char *type : {"GET_STATUS", "LAUNCH", "GET_APP_AVAILABILITY"}) {
        const auto filter = CXCastMessageFilter::initWithStatusResponse(request(type));
        if (filter->process(*message)) {
            std::optional<Error> error;
            const QVariant result = filter->wait(&error);
            FUZZ_CHECK(result.isValid() != error.has_value());
        }
    }
    return 0;
}
