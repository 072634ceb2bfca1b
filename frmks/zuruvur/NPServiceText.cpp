/*
 * Makes the text shown in the browser window and the debug log: service types, IP addresses, TXT
 * records and one-line descriptions. Data without a proper text form doesn't spoil the rest: such
 * an address is logged and left out, and a TXT value that isn't UTF-8 appears as hex.
 */
#include "zuruvur/NPServiceText.h"

#include "zuruvur/Zuruvur.h"
#include "dnssd/NetService.h"
#include "virirez/FNDebugCenter.h"

#include <QStringConverter>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

QString NPServiceTypeFromNameAndType(const QString &name, const QString &type)
{
    // For "_raop" and "_tcp.local." the index is 5, so "_tcp." is kept and the result is
    // "_raop._tcp.". A type without "local." is used whole.
    const qsizetype local = type.indexOf(QLatin1String("local."));
    return QStringLiteral("%1.%2").arg(name, local < 0 ? type : type.left(local));
}

namespace {

/// The presentation form of one socket address, or empty (logged) when there is none.
QString presentAddress(const QByteArray &socketAddress)
{
    // Stays `AF_UNSPEC` when there are too few bytes to hold a family, which leads to the last
    // branch below. Bytes are copied out rather than cast, since a byte array promises no
    // alignment for socket structures.
    sa_family_t family = AF_UNSPEC;
    if (socketAddress.size() >= qsizetype(offsetof(sockaddr, sa_family) + sizeof(sa_family_t)))
        std::memcpy(&family, socketAddress.constData() + offsetof(sockaddr, sa_family), sizeof family);
    // Room for the longest IPv6 text and its terminating null, and so for IPv4 too.
    char text[INET6_ADDRSTRLEN] = {};
    const char *presented = nullptr;
    // The size is checked along with the family, or the copy would read past the end of a
    // truncated address.
    if (family == AF_INET && socketAddress.size() >= qsizetype(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, socketAddress.constData(), sizeof in);
        presented = inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (family == AF_INET6 && socketAddress.size() >= qsizetype(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, socketAddress.constData(), sizeof in6);
        presented = inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        FN_DEBUG_LOG(NPBonjourChannel, "%s Unknown address family: %s", __func__,
                     qPrintable(QString::fromLatin1(socketAddress.toHex())));
        return {};
    }
    if (!presented) {
        FN_DEBUG_LOG(NPBonjourChannel, "%s Address not presentable: %s", __func__,
                     qPrintable(QString::fromLatin1(socketAddress.toHex())));
        return {};
    }
    const QByteArray bytes(presented);
    if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        FN_DEBUG_LOG(NPBonjourChannel, "%s Address not ASCII: %s", __func__, presented);
        return {};
    }
    return QString::fromLatin1(bytes);
}

/// Bytes as a data object describes itself: "<" hex in groups of four bytes ">".
QString bytesDescription(const QByteArray &bytes)
{
    // Bytes 01 02 03 04 ff give "<01020304 ff>": a space goes before byte 4 but not before byte 0.
    // Empty input gives "<>".
    QString text = QStringLiteral("<");
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            text += QLatin1Char(' ');
        text += QString::fromLatin1(bytes.mid(i, 1).toHex());
    }
    return text + QLatin1Char('>');
}

} // namespace

QString NPAddressesText(const QList<QByteArray> &socketAddresses)
{
    // An address without a text form adds no line, so there may be fewer lines than addresses.
    QStringList lines;
    for (const QByteArray &address : socketAddresses) {
        const QString presented = presentAddress(address);
        if (!presented.isEmpty())
            lines << presented;
    }
    return lines.join(QLatin1Char('\n'));
}

QString NPTXTRecordText(const QByteArray &txtRecordData)
{
    if (txtRecordData.isEmpty())
        return {};
    const TXTRecordDictionary dictionary = NetService::dictionaryFromTXTRecordData(txtRecordData);
    QStringList keys = dictionary.keys();
    std::stable_sort(keys.begin(), keys.end(),
                     [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QString text;
    for (const QString &key : keys) {
        const QByteArray value = dictionary.value(key);
        // `Stateless` makes a sequence cut off at the end count as an error, and a new decoder for
        // each value keeps errors apart. The single byte ff is not valid UTF-8 and becomes "<ff>".
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString valueText = decoder.decode(value);
        if (decoder.hasError())
            valueText = bytesDescription(value);
        // Both arguments are put in together, so a "%2" inside a key stays as it is.
        text += QStringLiteral("%1 = %2\n").arg(key, valueText);
    }
    return text;
}

QString NPServiceDescription(const NetService &service)
{
    return QStringLiteral("<NetService %1 %2 %3>").arg(service.name(), service.type(), service.domain());
}
