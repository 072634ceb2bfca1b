/*
 * Builds text from a printf-like format and a list of variants, and errors whose description is
 * made that way. FNStringWithFormat parses each placeholder and picks its argument; render
 * converts and pads it. The conversion letter decides how the variant is read, so length modifiers
 * are merely skipped.
 */
#include "virirez/FNError.h"

namespace {

// A negative precision means that none was given; width is a minimum and never cuts the text.
QString render(const QVariant &value, QChar conversion, int width, int precision, bool leftAlign,
               bool zeroPad)
{
    QString text;
    switch (conversion.unicode()) {
    case 'd':
    case 'i':
    case 'D':
        text = QString::number(value.toLongLong());
        break;
    case 'u':
    case 'U':
        text = QString::number(value.toULongLong());
        break;
    case 'x':
        text = QString::number(value.toULongLong(), 16);
        break;
    case 'X':
        text = QString::number(value.toULongLong(), 16).toUpper();
        break;
    case 'f':
    case 'F':
        text = QString::number(value.toDouble(), 'f', precision < 0 ? 6 : precision);
        break;
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        text = QString::number(value.toDouble(), char(conversion.unicode()), precision < 0 ? 6 : precision);
        break;
    case 'c':
        // A QChar is used directly; other values are read as a number and taken as one UTF-16
        // unit.
        text = value.metaType().id() == QMetaType::QChar ? QString(value.toChar())
                                                          : QString(QChar(char16_t(value.toUInt())));
        break;
    default: // '@', 's', 'S'
        text = value.toString();
        // "%.3s" turns "abcdef" into "abc", while "%@" ignores the precision.
        if (precision >= 0 && conversion != QLatin1Char('@'))
            text.truncate(precision);
        break;
    }
    if (text.size() < width) {
        const QChar fill = zeroPad && !leftAlign && conversion != QLatin1Char('@') && conversion != QLatin1Char('s')
            ? QLatin1Char('0') : QLatin1Char(' ');
        if (leftAlign)
            text = text.leftJustified(width, QLatin1Char(' '));
        else if (fill == QLatin1Char('0') && text.startsWith(QLatin1Char('-')))
            text = QLatin1Char('-') + text.mid(1).rightJustified(width - 1, fill);
        else
            text = text.rightJustified(width, fill);
    }
    return text;
}

bool isConversion(QChar c)
{
    static const QString conversions = QStringLiteral("@dDiuUxXfFeEgGsSc");
    return conversions.contains(c);
}

} // namespace

QString FNStringWithFormat(const QString &format, const QVariantList &arguments)
{
    QString out;
    out.reserve(format.size());
    qsizetype nextArgument = 0;
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != QLatin1Char('%') || i + 1 >= n) {
            out += c;
            continue;
        }
        if (format[i + 1] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        // %[n$][flags][width][.precision][length]conversion
        qsizetype j = i + 1;
        qsizetype position = -1;
        qsizetype digitsEnd = j;
        // Leading digits may be an argument number or a width, and only a following "$" tells.
        // "%2$@" sets position to 1 and moves j on; for "%08d" j stays, so the 0 is read as a flag
        // and the 8 as a width.
        while (digitsEnd < n && format[digitsEnd].isDigit())
            ++digitsEnd;
        if (digitsEnd > j && digitsEnd < n && format[digitsEnd] == QLatin1Char('$')) {
            position = format.mid(j, digitsEnd - j).toLongLong() - 1;
            j = digitsEnd + 1;
        }
        bool leftAlign = false;
        bool zeroPad = false;
        while (j < n && QStringLiteral("-+ #0").contains(format[j])) {
            leftAlign |= format[j] == QLatin1Char('-');
            zeroPad |= format[j] == QLatin1Char('0');
            ++j;
        }
        int width = 0;
        while (j < n && format[j].isDigit())
            width = width * 10 + format[j++].digitValue();
        int precision = -1;
        if (j < n && format[j] == QLatin1Char('.')) {
            // A dot without digits means precision 0, so "%.f" prints no decimals.
            precision = 0;
            ++j;
            while (j < n && format[j].isDigit())
                precision = precision * 10 + format[j++].digitValue();
        }
        while (j < n && QStringLiteral("hlqLzjt").contains(format[j]))
            ++j;
        // i has not moved, so only the percent sign is copied and the scan resumes right after it:
        // "5% off" comes out unchanged.
        if (j >= n || !isConversion(format[j])) {
            // Not a conversion: keep the text as written.
            out += c;
            continue;
        }
        // Numbered placeholders do not advance the counter: "%2$@ %@" prints the second argument,
        // then the first.
        const qsizetype index = position >= 0 ? position : nextArgument++;
        if (index >= 0 && index < arguments.size())
            out += render(arguments[index], format[j], width, precision, leftAlign, zeroPad);
        // Stops on the conversion letter; the loop's own increment steps past it.
        i = j;
    }
    return out;
}

Error FNErrorWithFormat(const QString &domain, qint64 code, QVariantMap userInfo, const QString &title,
                        const QString &descriptionFormat, const QVariantList &arguments)
{
    // Tests for null, not empty: a null title keeps the caller's entry in userInfo, while an empty
    // one replaces it. The description follows the same rule.
    if (!title.isNull())
        userInfo.insert(FNErrorTitleKey, title);
    if (!descriptionFormat.isNull())
        userInfo.insert(NSLocalizedDescriptionKey, FNStringWithFormat(descriptionFormat, arguments));
    return Error(domain, code, std::move(userInfo));
}
