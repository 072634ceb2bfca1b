// The speaker-name rule: what a typed or stored name becomes, and what the name field refuses.

#include "SVSSpeakerNameFormatter.h"

#include <gtest/gtest.h>

namespace {

// Checks the speaker-name rule from three sides: finished names, text still being typed, and the
// text shown for a stored value. Finished names go through a table of these rows, whose errors
// show the order of the checks: empty input is blank, input made only of bad characters is
// illegal, and the 50-byte limit applies to what remains once the bad characters are gone. Typed
// text is corrected in place through pointers, together with its selection.
struct NameCase
{
    const char *what;
    QString input;
    bool accepted;
    QString value; // when accepted
    QString error; // when refused
};

TEST(SpeakerNameFormatter, FinishedNames)
{
    const QString blank = QStringLiteral("Speaker name cannot be blank.");
    const QString illegal = QStringLiteral("Illegal characters in speaker name.");
    const QString tooLong = QStringLiteral("Speaker name too long.");
    const QString fifty(50, QLatin1Char('a'));
    const NameCase cases[] = {
        {"plain", QStringLiteral("Living Room"), true, QStringLiteral("Living Room"), {}},
        {"a colon goes", QStringLiteral("Kitchen: left"), true, QStringLiteral("Kitchen left"), {}},
        {"slash and backslash go", QStringLiteral("A/B\\C"), true, QStringLiteral("ABC"), {}},
        {"an ordinary space stays, a no-break space goes", QStringLiteral("Den\u00A0Room Two"), true, QStringLiteral("DenRoom Two"), {}},
        {"tab and line breaks go", QStringLiteral("Hall\tway\nup\u2028"), true, QStringLiteral("Hallwayup"), {}},
        {"control and format characters go", QStringLiteral("Be\u0007d\u200Broom"), true, QStringLiteral("Bedroom"), {}},
        {"non-ASCII letters stay", QStringLiteral("Küche Ω"), true, QStringLiteral("Küche Ω"), {}},
        {"empty", QString(), false, {}, blank},
        {"only bad characters", QStringLiteral(":/\\\u00A0"), false, {}, illegal},
        {"50 bytes", fifty, true, fifty, {}},
        {"51 bytes", fifty + QLatin1Char('b'), false, {}, tooLong},
        {"60 bytes", QString(60, QLatin1Char('x')), false, {}, tooLong},
        // 26 two-byte letters are 52 bytes though only 26 characters.
        {"51+ bytes in fewer characters", QString(26, QChar(0x00E9)), false, {}, tooLong},
        {"bad characters do not count toward the length", fifty + QStringLiteral("::"), true, fifty, {}},
    };
    const SVSSpeakerNameFormatter formatter;
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal must leave the caller's value alone, so the value starts as a marker that no
        // row of the table yields.
        QString value = QStringLiteral("untouched"), error;
        EXPECT_EQ(formatter.getObjectValue(&value, c.input, &error), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(value, QStringLiteral("untouched"));
        }
    }
}

TEST(SpeakerNameFormatter, TypingRemovesBadCharactersAndKeepsTheLimit)
{
    const SVSSpeakerNameFormatter formatter;
    QString error;

    // "Den" typed as "De:/n" with the cursor after the n: two characters removed, cursor back by two.
    QString partial = QStringLiteral("De:/n");
    qsizetype start = 5, length = 0;
    // False means that the text was not accepted as typed; what should stand in the field instead
    // comes back through the same pointers. The arguments after them are the text and the
    // selection from before the change.
    EXPECT_FALSE(formatter.isPartialStringValid(&partial, &start, &length, QStringLiteral("De"), 2, 0, &error));
    EXPECT_EQ(partial, QStringLiteral("Den"));
    EXPECT_EQ(start, 3);
    EXPECT_EQ(error, QStringLiteral("Illegal characters in speaker name."));

    // One byte too many: the text and selection from before the change come back.
    const QString before(50, QLatin1Char('a'));
    partial = before + QLatin1Char('b');
    start = 51;
    length = 0;
    // The earlier selection (10, 4) differs from the typed one (51, 0), so the checks below can
    // tell a restored selection from one merely cut back to the limit.
    EXPECT_FALSE(formatter.isPartialStringValid(&partial, &start, &length, before, 10, 4, &error));
    EXPECT_EQ(partial, before);
    EXPECT_EQ(start, 10);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(error, QStringLiteral("Speaker name too long."));

    // A fine change stays as typed.
    partial = QStringLiteral("Office");
    start = 6;
    EXPECT_TRUE(formatter.isPartialStringValid(&partial, &start, &length, QStringLiteral("Offic"), 5, 0, &error));
    EXPECT_EQ(partial, QStringLiteral("Office"));
}

TEST(SpeakerNameFormatter, OnlyStringsHaveAText)
{
    const SVSSpeakerNameFormatter formatter;
    EXPECT_EQ(formatter.stringForObjectValue(QStringLiteral("Den")), QStringLiteral("Den"));
    // A number is not turned into its digits: the result is a null string, which QString tells
    // apart from an empty one.
    EXPECT_TRUE(formatter.stringForObjectValue(42).isNull());
}

} // namespace
