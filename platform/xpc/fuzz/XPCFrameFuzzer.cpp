// Datagrams from another process: the frame reader and the value decoder must refuse anything
// broken with an error, never crash, and what they accept must write back to the same values.

#include "FuzzSupport.h"

#include "xpc/XPCError.h"
#include "xpc/XPCFrame.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

namespace {

/// A class of our own with fields of several kinds, so that the decoder's object path is reached.
class FuzzPoint : public XPCObject
{
public:
    qint64 x = 0;
    double y = 0;
    bool flag = false;
    QVariant label;
    QString xpcClassName() const override { return QStringLiteral("FuzzPoint"); }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override
    {
        coder.encodeInt64(x, QStringLiteral("x"));
        coder.encodeDouble(y, QStringLiteral("y"));
        coder.encodeBool(flag, QStringLiteral("flag"));
        coder.encodeObject(label, QStringLiteral("label"));
    }
};

void registerClasses()
{
    XPCClassRegistry::registerClass({QStringLiteral("FuzzPoint"),
                                     {{QStringLiteral("x"), {XPCClassNSNumber}},
                                      {QStringLiteral("y"), {XPCClassNSNumber}},
                                      {QStringLiteral("flag"), {XPCClassNSNumber}},
                                      {QStringLiteral("label"), {XPCClassNSString, QStringLiteral("FuzzPoint")}}},
                                     [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
                                         auto point = std::make_shared<FuzzPoint>();
                                         point->x = coder.decodeInt64ForKey(QStringLiteral("x"));
                                         point->y = coder.decodeDoubleForKey(QStringLiteral("y"));
                                         point->flag = coder.decodeBoolForKey(QStringLiteral("flag"));
                                         point->label = coder.decodeObjectForKey(QStringLiteral("label"));
                                         return point;
                                     }});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    registerClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    Error error;
    quint64 callID = 0;
    const std::optional<XPCFrame> frame = XPCFrame::parse(bytes, size, &error, &callID);
    if (!frame) {
        FUZZ_CHECK(error.is(NSCocoaErrorDomain, XPCConnectionBadFrameError));
        return 0;
    }
    FUZZ_CHECK(frame->encoded() == bytes);
    if (frame->kind == XPCFrame::Kind::ErrorReply) {
        const Error carried = XPCFrame::errorFromBody(frame->body);
        FUZZ_CHECK(!carried.domain().isEmpty());
        return 0;
    }
    // The selector's first byte picks how many values are expected, so that bodies of any length
    // are decoded to the end.
    const int count = frame->selector.isEmpty() ? 1 : frame->selector.at(0).unicode() % 4;
    const XPCClassSet everything{XPCClassNSString, XPCClassNSNumber, XPCClassNSData, XPCClassNSDate,
                                 XPCClassNSArray, XPCClassNSDictionary, QStringLiteral("FuzzPoint")};
    const QList<XPCClassSet> allowed(count, everything);
    const std::optional<QVariantList> values = XPCKeyedUnarchiver::unarchivedValues(frame->body, allowed, {}, &error);
    if (!values) {
        FUZZ_CHECK(error.is(NSCocoaErrorDomain, NSCoderReadCorruptError));
        return 0;
    }
    FUZZ_CHECK(values->size() == count);
    // What was accepted writes back and reads again to the same document.
    const QByteArray written = XPCKeyedArchiver::archivedDataWithValues(*values, nullptr, &error);
    FUZZ_CHECK(!written.isEmpty());
    const std::optional<QVariantList> reread = XPCKeyedUnarchiver::unarchivedValues(written, allowed, {}, &error);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(XPCKeyedArchiver::archivedDataWithValues(*reread, nullptr) == written);
    return 0;
}
