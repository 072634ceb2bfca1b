#pragma once
/// The silence limit of the Automation pane: a whole number of minutes from 1 to 999. As a
/// validator it refuses a keystroke at once when the text could never become a limit (a leading
/// zero, four digits, anything but digits) and announces why through `refused`; the text
/// becomes a limit only once it is one (empty is allowed while typing, but is no limit).

#include <QValidator>

#include <optional>

class SVSilenceMonitorFormatter : public QValidator
{
    Q_OBJECT

public:
    using QValidator::QValidator;

    /// The limit's text: a number's integer value; anything else gives no text.
    static QString stringForObjectValue(const QVariant &value);
    /// The limit a text stands for, or none with the message in `error`.
    static std::optional<qint64> getObjectValue(const QString &text, QString *error = nullptr);
    /// Whether the text may stand in the field while typing; `error` receives why not.
    static bool isPartialStringValid(const QString &text, QString *error = nullptr);

    /// Refused edits are Invalid (and announced), empty text Intermediate, the rest Acceptable.
    State validate(QString &input, int &pos) const override;

Q_SIGNALS:
    /// An edit was refused, with the message saying why.
    void refused(const QString &message) const;
};
