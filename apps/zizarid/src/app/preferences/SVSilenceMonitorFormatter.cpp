/*
 * Converts the silence limit between text and number, holding text to two standards. validate
 * applies the loose check for text still being typed and signals each refusal, while
 * getObjectValue is the strict reading of a finished text. Both draw on the same messages, which
 * are translated only when a failure is reported.
 */
#include "app/preferences/SVSilenceMonitorFormatter.h"

#include <QCoreApplication>

namespace {
QString message(const char *text)
{
    return QCoreApplication::translate("SVSilenceMonitorFormatter", text);
}
const char *const kEmpty = QT_TRANSLATE_NOOP("SVSilenceMonitorFormatter", "Value must not be empty.");
const char *const kNotPositive = QT_TRANSLATE_NOOP("SVSilenceMonitorFormatter", "Value must be an integer greater than 0.");
const char *const kTooLarge = QT_TRANSLATE_NOOP("SVSilenceMonitorFormatter", "Value must be less than 1000.");
const char *const kLeadingZero = QT_TRANSLATE_NOOP("SVSilenceMonitorFormatter", "Value must be greater than 0.");
} // namespace

QString SVSilenceMonitorFormatter::stringForObjectValue(const QVariant &value)
{
    bool isNumber = false;
    const double number = value.toDouble(&isNumber);
    const int type = value.typeId();
    const bool numeric = type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt
                         || type == QMetaType::ULongLong || type == QMetaType::Double || type == QMetaType::Float
                         || type == QMetaType::Long || type == QMetaType::Short;
    if (!numeric || !isNumber)
        return QString();
    return QString::number(static_cast<qint64>(number));
}

std::optional<qint64> SVSilenceMonitorFormatter::getObjectValue(const QString &text, QString *error)
{
    const auto fail = [error](const char *why) -> std::optional<qint64> {
        if (error)
            *error = message(why);
        return std::nullopt;
    };
    if (text.isEmpty())
        return fail(kEmpty);
    bool ok = false;
    // Parsing is more lenient than typing: "05" reads as 5 here, though isPartialStringValid
    // refuses it.
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 1)
        return fail(kNotPositive);
    if (value >= 1000)
        return fail(kTooLarge);
    return value;
}

bool SVSilenceMonitorFormatter::isPartialStringValid(const QString &text, QString *error)
{
    const auto refuse = [error](const char *why) {
        if (error)
            *error = message(why);
        return false;
    };
    if (text.isEmpty())
        return true;
    // Length is tested first, so any text of four characters gets this message, even "12ab".
    if (text.size() >= 4)
        return refuse(kTooLarge);
    if (text.startsWith(QLatin1Char('0')))
        return refuse(kLeadingZero);
    // Signs fail here too, so "-3" is refused at its first character.
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return refuse(kNotPositive);
    return true;
}

QValidator::State SVSilenceMonitorFormatter::validate(QString &input, int &) const
{
    QString why;
    if (!isPartialStringValid(input, &why)) {
        Q_EMIT refused(why);
        return Invalid;
    }
    // Intermediate lets the user clear the field, yet keeps QLineEdit from reporting the edit as
    // finished.
    return input.isEmpty() ? Intermediate : Acceptable;
}
