/*
 * Decides which text may be a speaker name, both for a finished entry and for each edit on the way
 * to it. Both checks strip the same bad characters and then measure the UTF-8 length. They differ
 * in strictness: a finished name is quietly cleaned, while an edit with bad characters is refused
 * and handed back corrected. The class keeps no state, so the caller supplies the earlier text and
 * selection to return to.
 */
#include "SVSSpeakerNameFormatter.h"

#include <QCoreApplication>

namespace {

QString trNameFormatter(const char *text)
{
    return QCoreApplication::translate("SVSSpeakerNameFormatter", text);
}

// Counts bytes, not characters: "ö" takes two, so 25 of them fit and 26 make 52, which is too
// long.
bool isTooLong(const QString &name)
{
    return name.toUtf8().size() > SVSSpeakerNameFormatter::kMaximumBytes;
}

} // namespace

bool SVSSpeakerNameFormatter::isBadCharacter(char32_t c)
{
    switch (c) {
    case U'\t':
    case U'\u00A0':
    case U'\\':
    case U':':
    case U'/':
    // Line breaks beyond the control characters.
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
        return true;
    default:
        break;
    }
    const QChar::Category category = QChar::category(c);
    // Control and format characters, and code points that are no characters (unassigned,
    // surrogates, non-characters).
    return category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Other_NotAssigned
        || category == QChar::Other_Surrogate || QChar::isNonCharacter(c);
}

QString SVSSpeakerNameFormatter::removingBadCharacters(const QString &string)
{
    QString clean;
    clean.reserve(string.size());
    // Walks whole code points, since a character outside the basic plane is two surrogates in a
    // QString and would be dropped if each half were judged alone.
    for (const char32_t c : string.toUcs4()) {
        if (!isBadCharacter(c))
            clean.append(QString::fromUcs4(&c, 1));
    }
    return clean;
}

QString SVSSpeakerNameFormatter::stringForObjectValue(const QVariant &object) const
{
    return object.typeId() == QMetaType::QString ? object.toString() : QString();
}

bool SVSSpeakerNameFormatter::getObjectValue(QString *value, const QString &string, QString *error) const
{
    auto fail = [error](const char *message) {
        if (error)
            *error = trNameFormatter(message);
        return false;
    };
    if (string.isEmpty())
        return fail("Speaker name cannot be blank.");
    // "a:b" passes as "ab", while "::" has nothing left and is refused. On refusal the value is
    // not written.
    const QString clean = removingBadCharacters(string);
    if (clean.isEmpty())
        return fail("Illegal characters in speaker name.");
    if (isTooLong(clean))
        return fail("Speaker name too long.");
    if (value)
        *value = clean;
    return true;
}

bool SVSSpeakerNameFormatter::isPartialStringValid(QString *partial, qsizetype *selectionStart, qsizetype *selectionLength,
                                                   const QString &original, qsizetype originalSelectionStart,
                                                   qsizetype originalSelectionLength, QString *error) const
{
    const QString clean = removingBadCharacters(*partial);
    if (clean != *partial) {
        // Every removed character is assumed to lie before the cursor: "Den:" with the cursor at 4
        // loses one and gives 3, and the result does not go below 0.
        const qsizetype removed = partial->size() - clean.size();
        *partial = clean;
        *selectionStart = std::max<qsizetype>(0, *selectionStart - removed);
        if (error)
            *error = trNameFormatter("Illegal characters in speaker name.");
        return false;
    }
    if (isTooLong(clean)) {
        *partial = original;
        *selectionStart = originalSelectionStart;
        *selectionLength = originalSelectionLength;
        if (error)
            *error = trNameFormatter("Speaker name too long.");
        return false;
    }
    // Empty text passes here, so the field can be cleared while typing; getObjectValue() refuses
    // it at the end.
    return true;
}
