// Framing of connection messages.

#include "xpc/XPCFrame.h"

#include "foundation/PropertyListSerialization.h"
#include "xpc/XPCError.h"

#include <QtEndian>

namespace {

// Every refusal carries the same code, so only the description tells one cause from another.
Error badFrame(const QString &why)
{
    return XPCError(XPCConnectionBadFrameError, QStringLiteral("Bad frame: %1").arg(why));
}

bool needsSelector(XPCFrame::Kind kind)
{
    return kind == XPCFrame::Kind::Call || kind == XPCFrame::Kind::OneWay;
}

} // namespace

QByteArray XPCFrame::encoded() const
{
    const QByteArray selectorBytes = selector.toUtf8();
    // The limit counts UTF-8 bytes, not characters: 130 characters of two bytes each make 260 and
    // give an empty result.
    if (selectorBytes.size() > maximumSelectorLength)
        return {};
    // The length covers all three parts, as parse demands: a 4-byte selector and a 20-byte body
    // give 16 + 4 + 20 = 40.
    const qsizetype length = headerSize + selectorBytes.size() + body.size();
    if (length > maximumSize)
        return {};
    QByteArray bytes(headerSize, '\0');
    uchar *header = reinterpret_cast<uchar *>(bytes.data());
    qToBigEndian<quint32>(quint32(length), header);
    header[4] = quint8(kind);
    header[5] = 0;
    qToBigEndian<quint16>(quint16(selectorBytes.size()), header + 6);
    qToBigEndian<quint64>(callID, header + 8);
    bytes += selectorBytes;
    bytes += body;
    return bytes;
}

std::optional<XPCFrame> XPCFrame::parse(const QByteArray &bytes, std::size_t fullSize, Error *error,
                                        quint64 *callID)
{
    auto refuse = [&](const QString &why) -> std::optional<XPCFrame> {
        if (error)
            *error = badFrame(why);
        return std::nullopt;
    };
    // Nothing in the header may be read before this check, and a datagram this short leaves
    // `*callID` untouched.
    if (bytes.size() < headerSize)
        return refuse(QStringLiteral("%1 bytes is shorter than the header").arg(bytes.size()));
    const uchar *header = reinterpret_cast<const uchar *>(bytes.constData());
    const quint64 id = qFromBigEndian<quint64>(header + 8);
    // The id is handed out before the remaining checks, so a refusal further down can still be
    // answered to the right call.
    if (callID)
        *callID = id;
    // The limit comes before the test for a cut datagram, so an oversized one is reported as too
    // large even though only part of it was kept.
    if (fullSize > std::size_t(maximumSize))
        return refuse(QStringLiteral("%1 bytes is more than the limit of %2").arg(fullSize).arg(maximumSize));
    if (fullSize != std::size_t(bytes.size()))
        return refuse(QStringLiteral("the datagram was cut"));
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length != fullSize)
        return refuse(QStringLiteral("the header says %1 bytes, the datagram has %2").arg(length).arg(fullSize));
    const quint8 kindValue = header[4];
    if (kindValue < quint8(Kind::Call) || kindValue > quint8(Kind::ErrorReply))
        return refuse(QStringLiteral("unknown kind %1").arg(kindValue));
    if (header[5] != 0)
        return refuse(QStringLiteral("unknown flags %1").arg(header[5]));
    XPCFrame frame;
    frame.kind = Kind(kindValue);
    frame.callID = id;
    const quint16 selectorLength = qFromBigEndian<quint16>(header + 6);
    // A frame of 20 bytes that claims a 10-byte selector fails here, since 16 + 10 is more than
    // 20. Both `mid` calls below rely on this bound.
    if (selectorLength > maximumSelectorLength || headerSize + selectorLength > bytes.size())
        return refuse(QStringLiteral("selector length %1 does not fit").arg(selectorLength));
    if (needsSelector(frame.kind) != (selectorLength > 0))
        return refuse(QStringLiteral("selector length %1 does not suit kind %2").arg(selectorLength).arg(kindValue));
    // A one-way message must have id 0 and a call or reply must not. Error replies are exempt
    // because they may answer a frame whose id was unreadable.
    if ((frame.kind == Kind::OneWay) != (id == 0) && frame.kind != Kind::ErrorReply)
        return refuse(QStringLiteral("call id %1 does not suit kind %2").arg(id).arg(kindValue));
    const QByteArray selectorBytes = bytes.mid(headerSize, selectorLength);
    frame.selector = QString::fromUtf8(selectorBytes);
    // Decoding replaces malformed bytes with U+FFFD, so encoding the result again gives other
    // bytes than were received and exposes them.
    if (frame.selector.toUtf8() != selectorBytes)
        return refuse(QStringLiteral("the selector is not UTF-8"));
    // A call without arguments still has a body, because an empty array is a property list
    // document of its own.
    frame.body = bytes.mid(headerSize + selectorLength);
    if (frame.body.isEmpty())
        return refuse(QStringLiteral("no body"));
    return frame;
}

// Only these three fields cross the connection; anything else in the error's user info is left
// behind.
QByteArray XPCFrame::errorBody(const Error &error)
{
    const QVariantMap body{{QStringLiteral("domain"), error.domain()},
                           {QStringLiteral("code"), error.code()},
                           {QStringLiteral("description"), error.localizedDescription()}};
    return PropertyListSerialization::dataWithPropertyList(body, PropertyListFormat::Binary);
}

// The caller gets an Error either way: the peer's own, or NSCoderReadCorruptError when the body is
// malformed. An empty description is accepted, an empty domain is not.
Error XPCFrame::errorFromBody(const QByteArray &body)
{
    Error readError;
    PropertyListFormat format;
    const QVariant value = PropertyListSerialization::propertyListWithData(body, &format, &readError);
    const QVariantMap map = value.toMap();
    const QVariant domain = map.value(QStringLiteral("domain"));
    const QVariant code = map.value(QStringLiteral("code"));
    const QVariant description = map.value(QStringLiteral("description"));
    // Validity is tested first, so `format` is not consulted after a failed read.
    if (!value.isValid() || format != PropertyListFormat::Binary || value.typeId() != QMetaType::QVariantMap
        || domain.typeId() != QMetaType::QString || code.typeId() != QMetaType::LongLong
        || description.typeId() != QMetaType::QString || domain.toString().isEmpty())
        return XPCError(NSCoderReadCorruptError, QStringLiteral("The error reply could not be read."));
    return Error(domain.toString(), code.toLongLong(), {{NSLocalizedDescriptionKey, description.toString()}});
}
