#pragma once
/// The rule for the receiver's speaker name: not blank, none of the characters that a service
/// name or the name field cannot carry (line breaks, control and illegal characters, tab,
/// no-break space, backslash, colon, slash), and at most 50 bytes of UTF-8.

#include <QString>
#include <QVariant>

class SVSSpeakerNameFormatter
{
public:
    static constexpr int kMaximumBytes = 50;

    /// The object as text when it is a string; a null string otherwise.
    QString stringForObjectValue(const QVariant &object) const;
    /// The cleaned name into `value`; false with the message in `error` when the name is refused.
    bool getObjectValue(QString *value, const QString &string, QString *error) const;
    /// While typing: `partial` is the proposed text, `selectionStart`/`selectionLength` its
    /// selection. Refuses a change with bad characters (the text without them, the selection
    /// moved back by as many characters) or one past the length limit (the text and selection
    /// from before the change); answers whether the change is accepted as it stands.
    bool isPartialStringValid(QString *partial, qsizetype *selectionStart, qsizetype *selectionLength,
                              const QString &original, qsizetype originalSelectionStart,
                              qsizetype originalSelectionLength, QString *error) const;

    static bool isBadCharacter(char32_t character);
    /// The text without its bad characters.
    static QString removingBadCharacters(const QString &string);
};
