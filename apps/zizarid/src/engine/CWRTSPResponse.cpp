/*
 * Splits an RTSP reply into status line, headers and body, and renders it as text for errors and
 * logs. The constructor only keeps the bytes and the request, so `parse` has to run before the
 * status, reason, header and body accessors mean anything. `parse` decodes just the head, walks it
 * with a `HeadScanner` and assigns the members at the very end. The description methods work from
 * the raw bytes instead, so they also serve a reply that failed to parse, which its error carries
 * along.
 */
#include "engine/CWRTSPResponse.h"

#include "engine/CWRTSPError.h"

#include <QStringDecoder>

#include <algorithm>
#include <limits>

namespace {

/// A cursor over the head that skips spaces and tabs before every token.
class HeadScanner
{
public:
    // Keeps a reference, not a copy: the text must outlive the scanner.
    explicit HeadScanner(const QString &text) : m_text(text) {}

    void skipBlanks()
    {
        while (m_pos < m_text.size() && (m_text[m_pos] == u' ' || m_text[m_pos] == u'\t'))
            ++m_pos;
    }

    bool scanString(QLatin1String literal)
    {
        skipBlanks();
        if (!QStringView(m_text).mid(m_pos).startsWith(literal))
            return false;
        m_pos += literal.size();
        return true;
    }

    bool scanInt(int32_t *value)
    {
        skipBlanks();
        qsizetype p = m_pos;
        bool negative = false;
        if (p < m_text.size() && (m_text[p] == u'+' || m_text[p] == u'-'))
            negative = m_text[p++] == u'-';
        const qsizetype digitsStart = p;
        qint64 result = 0;
        while (p < m_text.size() && m_text[p] >= u'0' && m_text[p] <= u'9') {
            result = result * 10 + (m_text[p].unicode() - u'0');
            // One more than the largest value passes here so that -2147483648 can be read; a
            // positive 2147483648 is refused after the sign is applied.
            if (result > qint64(std::numeric_limits<int32_t>::max()) + 1)
                return false; // a status no receiver sends: refuse rather than wrap
            ++p;
        }
        if (p == digitsStart)
            return false;
        result = negative ? -result : result;
        if (result > std::numeric_limits<int32_t>::max())
            return false;
        *value = int32_t(result);
        // The cursor moves past the number only on success; a refused one leaves it at the first
        // character after the blanks.
        m_pos = p;
        return true;
    }

    /// The text up to (not including) the next CR LF, blanks before it skipped.
    bool scanUpToLineEnd(QString *out)
    {
        skipBlanks();
        const qsizetype end = m_text.indexOf(QLatin1String("\r\n"), m_pos);
        if (end < 0)
            return false;
        *out = m_text.mid(m_pos, end - m_pos);
        m_pos = end;
        return true;
    }

    /// The next whole line (ended by CR LF), without its ending.
    bool nextLine(QString *out)
    {
        const qsizetype end = m_text.indexOf(QLatin1String("\r\n"), m_pos);
        if (end < 0)
            return false;
        *out = m_text.mid(m_pos, end - m_pos);
        m_pos = end + 2;
        return true;
    }

private:
    const QString &m_text;
    qsizetype m_pos = 0;
};

} // namespace

CWRTSPResponse::CWRTSPResponse(const QByteArray &data, const std::optional<CWRTSPRequest> &originatingRequest)
    : mRequest(originatingRequest), mData(data)
{
}

ErrorOr CWRTSPResponse::parse()
{
    const auto failure = [this] {
        return CWRTSPError::protocolError(QStringLiteral("Could not parse response from remote speaker"), *this);
    };
    const qsizetype blank = mData.indexOf("\r\n\r\n");
    if (blank < 0)
        return failure();
    // Both CR LF pairs belong to the head, so the last header and the empty line after it each end
    // in the CR LF that `nextLine` looks for.
    const qsizetype headLength = blank + 4;

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString head = decoder.decode(QByteArrayView(mData.constData(), headLength));
    if (decoder.hasError() || head.isEmpty())
        return failure();

    HeadScanner scanner(head);
    int32_t major = 0, minor = 0, status = 0;
    QString reason;
    // "RTSP/1.0 200 OK" gives major 1, minor 0, status 200 and reason "OK". The last literal eats
    // the line's CR LF, so that the header loop starts on the first header. A status line without
    // a reason is refused.
    if (!scanner.scanString(QLatin1String("RTSP/")) || !scanner.scanInt(&major)
        || !scanner.scanString(QLatin1String(".")) || !scanner.scanInt(&minor) || !scanner.scanInt(&status)
        || !scanner.scanUpToLineEnd(&reason) || reason.isEmpty() || !scanner.scanString(QLatin1String("\r\n")))
        return failure();

    QMap<QString, QString> headers;
    QString line;
    while (scanner.nextLine(&line) && !line.isEmpty()) {
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        qsizetype valueStart = colon + 1;
        while (valueStart < line.size() && (line[valueStart] == u' ' || line[valueStart] == u'\t'))
            ++valueStart;
        // Names are stored in lower case for `headerForKey`; of two headers with the same name the
        // later one wins.
        headers.insert(line.left(colon).toLower(), line.mid(valueStart));
    }

    // Assigned only now, when nothing can fail any more, so a refused reply changes none of these
    // members.
    mStatusCode = status;
    mReasonPhrase = reason;
    mHeaders = headers;
    if (mData.size() > headLength)
        mBody = mData.mid(headLength);
    else
        mBody.reset();
    return std::nullopt;
}

QString CWRTSPResponse::headerForKey(const QString &key) const
{
    return mHeaders.value(key.toLower());
}

QString CWRTSPResponse::asDisplayableDescription() const
{
    // Errors carry this text to the user and the log: a large reply is shown by its start and
    // its size, never whole.
    qsizetype shown = std::min(mData.size(), kMaximumDescribedLength);
    if (shown < mData.size()) {
        // Whole characters only: a cut inside one goes back to where it starts.
        qsizetype start = shown;
        // Steps back over at most three continuation bytes. With the cut at 4096 and a three-byte
        // character starting at 4095, `start` ends at 4095 and the whole character is left out. If
        // even the third step back finds a continuation byte, this is no UTF-8 and the cut stays.
        while (start > shown - 3 && start > 0 && (uint8_t(mData[start]) & 0xC0) == 0x80)
            --start;
        if ((uint8_t(mData[start]) & 0xC0) != 0x80)
            shown = start;
    }
    const QByteArrayView part(mData.constData(), shown);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(part);
    if (decoder.hasError()) {
        // The platform's printed form of a byte buffer: hex in groups of four bytes.
        const QByteArray hex = part.toByteArray().toHex();
        text = QStringLiteral("<");
        // Room for the digits, a space per group and the two brackets: five bytes 01 to 05 become
        // "<01020304 05>".
        text.reserve(hex.size() + hex.size() / 8 + 2);
        for (qsizetype i = 0; i < hex.size(); i += 8) {
            if (i > 0)
                text += u' ';
            text += QLatin1StringView(hex.constData() + i, std::min<qsizetype>(8, hex.size() - i));
        }
        text += u'>';
    } else {
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    }
    if (shown < mData.size())
        text += QStringLiteral("\n[%1 bytes in all, the first %2 shown]").arg(mData.size()).arg(shown);
    return text;
}

QString CWRTSPResponse::description() const
{
    return QStringLiteral("<%1: %2>").arg(QStringLiteral("CWRTSPResponse"), asDisplayableDescription());
}
