/*
 * Checks the text an error gives when it carries no description of its own, how an error nested in
 * another's user info comes back out, and what failed assertions print before they end the
 * process.
 */
#include "foundation/Error.h"
#include "foundation/Assert.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Error, DescriptionFallsBackToDomainAndCode)
{
    Error plain("CWZizaridErrorDomain", -1300);
    EXPECT_EQ(plain.localizedDescription(),
              "The operation couldn't be completed. (CWZizaridErrorDomain error -1300.)");

    Error described("D", 1, {{NSLocalizedDescriptionKey, "It broke."}});
    EXPECT_EQ(described.localizedDescription(), "It broke.");
}

TEST(Error, UnderlyingErrorRoundTripsThroughUserInfo)
{
    Error inner = Error::posix(ECONNREFUSED);
    EXPECT_EQ(inner.domain(), NSPOSIXErrorDomain);
    EXPECT_FALSE(inner.localizedDescription().isEmpty());

    // The inner error travels as a QVariant holding an Error. A value of another type under the
    // same key, such as the string below, yields no underlying error.
    Error outer("Outer", 2, {{NSUnderlyingErrorKey, QVariant::fromValue(inner)}});
    ASSERT_TRUE(outer.underlyingError().has_value());
    EXPECT_EQ(*outer.underlyingError(), inner);
    EXPECT_FALSE(Error("X", 3, {{NSUnderlyingErrorKey, "not an error"}}).underlyingError().has_value());
}

TEST(AssertDeathTest, ParameterAssertionNamesFileAndCondition)
{
    // The expected text is a regular expression, so the dot and the plus signs are escaped.
    EXPECT_DEATH({ FN_PARAMETER_ASSERT(1 + 1 == 3); },
                 "ErrorTest\\.cpp:[0-9]+: Invalid parameter not satisfying: 1 \\+ 1 == 3");
    EXPECT_DEATH({ FN_ASSERT(false, "boom"); }, "ErrorTest\\.cpp:[0-9]+: boom");
}
