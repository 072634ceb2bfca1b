// Bytes from a device's TLS stream through the frame reader, in reads of the size a socket might
// give: it never reads past what a step asks for, never buffers a frame above the largest length,
// and every message it gives encodes and parses again to the same fields.

#include "FuzzSupport.h"

#include "Cast/CXFrameReader.h"

namespace {

void checkMessage(const CXCastMessage &message)
{
    const QByteArray frame = message.data();
    FUZZ_CHECK(frame.size() >= 4);
    const auto again = CXCastMessage::initWithData(frame);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->sourceID() == message.sourceID());
    FUZZ_CHECK(again->destinationID() == message.destinationID());
    FUZZ_CHECK(again->namespaceProtocol() == message.namespaceProtocol());
    FUZZ_CHECK(again->payloadType() == message.payloadType());
    FUZZ_CHECK(again->payloadUTF8() == message.payloadUTF8());
    FUZZ_CHECK(again->payloadBinary() == message.payloadBinary());
    FUZZ_CHECK(again->data() == frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    // The first byte sets the size of each read (1-256 bytes), the second whether some reads find
    // nothing, the rest is the stream.
    const qint64 readSize = qint64(input.byte()) + 1;
    const bool stalls = input.flag();
    const QByteArray stream = input.rest();
    qsizetype position = 0;
    int step = 0;
    CXFrameReader reader;
    for (;;) {
        std::shared_ptr<CXCastMessage> message;
        std::optional<Error> error;
        const CXFrameReader::Result result = reader.readOnce([&](char *buffer, qint64 capacity) -> qint64 {
            FUZZ_CHECK(capacity > 0 && capacity <= qint64(CXDeviceMessageSizeMaximum));
            if (stalls && ++step % 3 == 0)
                return -2;
            const qint64 count = std::min<qint64>({capacity, readSize, stream.size() - position});
            std::memcpy(buffer, stream.constData() + position, size_t(count));
            position += count;
            return count;
        }, &message, &error);
        switch (result) {
        case CXFrameReader::Result::Pending:
            continue;
        case CXFrameReader::Result::Message:
            FUZZ_CHECK(message);
            checkMessage(*message);
            continue;
        case CXFrameReader::Result::BadFrame:
            FUZZ_CHECK(error && error->domain() == NSPOSIXErrorDomain);
            return 0;
        case CXFrameReader::Result::End:
            FUZZ_CHECK(position == stream.size());
            return 0;
        case CXFrameReader::Result::StreamError:
            FUZZ_CHECK(false);
        }
    }
}
