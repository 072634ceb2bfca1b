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

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char16_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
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
    QString out;
    out.reserve((data.size() + 2) / 3 * 4);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    qsizetype i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const quint32 v = (quint32(bytes[i]) << 16) | (quint32(bytes[i + 1]) << 8) | bytes[i + 2];
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 6) & 63]);
        out += QLatin1Char(kAlphabet[v & 63]);
    }
    const qsizetype rest = data.size() - i;
    if (rest > 0) {
        quint32 v = quint32(bytes[i]) << 16;
        if (rest == 2)
            v |= quint32(bytes[i + 1]) << 8;
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
        out += rest == 2 ? QLatin1Char(kAlphabet[(v >> 6) & 63]) : QLatin1Char('=');
        out += QLatin1Char('=');
    }
    return out;
}

std::optional<QByteArray> dataByDecodingBase64(const QString &text)
{
    QString compact;
    compact.reserve(text.size());
    for (QChar c : text)
        if (!isAsciiSpace(c.unicode()))
            compact += c;
    if (compact.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    if (compact.endsWith(QLatin1String("==")))
        padding = 2;
    else if (compact.endsWith(QLatin1Char('=')))
        padding = 1;
    QByteArray out;
    out.reserve(compact.size() / 4 * 3);
    const qsizetype dataChars = compact.size() - padding;
    quint32 accumulator = 0;
    int bits = 0;
    for (qsizetype i = 0; i < dataChars; ++i) {
        const int value = base64Value(compact[i].unicode());
        if (value < 0)
            return std::nullopt; // '=' before the end, or outside the alphabet
        accumulator = (accumulator << 6) | quint32(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((accumulator >> bits) & 0xFF);
        }
    }
    return out;
}

std::optional<QString> stringWithUTF8Data(const QByteArray &data)
{
    const auto *s = reinterpret_cast<const unsigned char *>(data.constData());
    const qsizetype n = data.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        quint32 cp;
        quint32 minimum;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + extra >= n)
            return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += extra + 1;
    }
    // QString::fromUtf8 would drop a leading byte-order mark; the text is kept as it came.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return QString(decoder.decode(data));
}

QString stringByTrimmingWhitespace(const QString &string)
{
    return string.trimmed();
}

QString uuidString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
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
