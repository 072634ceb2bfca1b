#include "virirez/FNCategories.h"

#include "foundation/Assert.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStringDecoder>
#include <QUuid>

#include <sys/random.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A random source that fails leaves no safe answer: better to stop than hand out weak bytes.
void fillFromDevice(char *out, qsizetype length)
{
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    FN_ASSERT(fd >= 0, "No system random source");
    qsizetype done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, out + done, size_t(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        FN_ASSERT(n > 0, "Reading the system random source failed");
        done += n;
    }
    ::close(fd);
}

bool isAsciiSpace(char16_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

QByteArray ks_randomDataOfLength(qsizetype length)
{
    QByteArray data(qMax<qsizetype>(length, 0), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = getrandom(data.data() + done, size_t(data.size() - done), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fillFromDevice(data.data() + done, data.size() - done);
            break;
        }
        done += n;
    }
    return data;
}

QString base64Encode(const QByteArray &data)
{
    return QString::fromLatin1(data.toBase64());
}

std::optional<QByteArray> dataByDecodingBase64(const QString &text)
{
    // Wrapped text is welcome, so white space goes first; Qt's strict mode then refuses anything
    // outside the alphabet and padding anywhere but at the end. Padding itself is required.
    QByteArray compact;
    compact.reserve(text.size());
    for (QChar c : text) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
        if (!isAsciiSpace(c.unicode()))
            compact += char(c.unicode());
    }
    if (compact.size() % 4 != 0)
        return std::nullopt;
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(compact, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

std::optional<QString> stringWithUTF8Data(const QByteArray &data)
{
    // Stateless: a sequence cut short at the end is an error, not something to wait for. The
    // initial byte-order mark is kept as it came (QString::fromUtf8 would drop it).
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString stringByTrimmingWhitespace(const QString &string)
{
    return string.trimmed();
}

QString uuidString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString randomHexIdentifier()
{
    QByteArray bytes = ks_randomDataOfLength(8);
    // shairport-sync drops the leading zeros of the identifier in a remote-control service's name
    // ("iTunes_Ctrl_0…") but not of the one a sender gives in its requests, so it never finds the
    // remote control of an identifier that begins with a zero: the first digit is never one.
    if ((static_cast<unsigned char>(bytes[0]) >> 4) == 0)
        bytes[0] = char(static_cast<unsigned char>(bytes[0]) | 0x10);
    return QString::fromLatin1(bytes.toHex().toUpper());
}

void ks_safeSetObject(QVariantMap &map, const QVariant &object, const QString &key)
{
    if (object.isValid())
        map.insert(key, object);
}

void ks_postAutoreleaseEvent()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    if (QCoreApplication *app = QCoreApplication::instance())
        QCoreApplication::postEvent(app, new QEvent(type), Qt::LowEventPriority);
}
