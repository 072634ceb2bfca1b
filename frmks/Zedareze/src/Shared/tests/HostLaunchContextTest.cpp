// Launch contexts: trimming, the encoded text both ways (also against Python's json and base64),
// reading them from program arguments, and what tells two contexts apart.

#include "Shared/KSAUHostLaunchContext.h"
#include "Shared/KSAUServiceConstants.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QSet>

#include <vector>

namespace {

// Checks launch contexts from construction through their encoded text to reading them back. sample
// gives a context with every optional name set, including spaces, a non-ASCII letter and slashes,
// and several tests use it as their reference. Text is made by the class itself, by hand from raw
// JSON, or by a Python process, so that its reader and writer are not only tested against each
// other.
KSAUHostLaunchContext sample(bool logging = true)
{
    return KSAUHostLaunchContext(QStringLiteral("/opt/Zizarid app/bin"), QStringLiteral("Zizarid ü"),
                                 KSAUHostGroupingMode::vendor, QStringLiteral("aufx/dely?appl"), logging, false, true);
}

// Python decodes what we encode and encodes what we decode, with its own json and base64.
const char *pythonPeer = R"PY(
import base64, json, sys
mode, text = sys.argv[1], sys.argv[2]
if mode == "decode":
    padded = text + "=" * (-len(text) % 4)
    print(json.dumps(json.loads(base64.urlsafe_b64decode(padded)), sort_keys=True, ensure_ascii=False))
else:
    value = json.loads(text)
    print(base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip("="))
)PY";

// Mode and text travel as separate program arguments, so no shell quoting is involved. The trim
// takes off the newline that print adds. On the decode side, Python restores the padding from the
// length: 131 characters give -131 % 4 = 1, so one equals sign.
QString python(const QString &mode, const QString &text)
{
    const testenv::ProcessResult result =
        testenv::run(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(pythonPeer), mode, text});
    // An ASSERT would need a function returning void, so a failed run is reported here and the
    // caller goes on with whatever was printed.
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    return QString::fromUtf8(result.out).trimmed();
}

} // namespace

TEST(HostLaunchContext, TrimsNamesAndDropsBlankOnes)
{
    // Names are trimmed at both ends, and one that holds nothing but white space becomes absent
    // instead of empty.
    const KSAUHostLaunchContext context(QStringLiteral(" /path "), QStringLiteral("  Zizarid\n"), KSAUHostGroupingMode::uid,
                                        QStringLiteral(" \t\n "), false, false, false);
    EXPECT_EQ(context.hostAppName(), QStringLiteral("Zizarid"));
    EXPECT_EQ(context.descriptorHint(), std::nullopt);
    EXPECT_EQ(context.bundlePath(), QStringLiteral(" /path ")); // kept as given
}

TEST(HostLaunchContext, EncodesAndDecodesToAnEqualContext)
{
    // The question marks, angle brackets and tildes are rich in set bits. Where "?>?" fills a
    // group of three bytes, it splits into 15, 51, 56 and 63, and 63 is a slash in plain Base64
    // but an underscore in the URL form.
    const std::vector<KSAUHostLaunchContext> contexts = {
        sample(),
        KSAUHostLaunchContext(QStringLiteral("/"), std::nullopt, KSAUHostGroupingMode::architecture, std::nullopt, false, true, false),
        // Lengths that leave 1 and 2 padding characters to add back.
        KSAUHostLaunchContext(QStringLiteral("/a"), QStringLiteral("?>?>"), KSAUHostGroupingMode::uid, std::nullopt, true, true, true),
        KSAUHostLaunchContext(QStringLiteral("/ab"), QStringLiteral("~~~"), KSAUHostGroupingMode::uid, QStringLiteral("x"), false, false, false),
    };
    QSet<qsizetype> remainders;
    for (const KSAUHostLaunchContext &context : contexts) {
        const std::optional<QString> encoded = context.encodedValue();
        ASSERT_TRUE(encoded);
        EXPECT_FALSE(encoded->contains(QLatin1Char('+')) || encoded->contains(QLatin1Char('/')) || encoded->contains(QLatin1Char('=')))
            << qPrintable(*encoded);
        // Without padding, a length leaves remainder 0, 2 or 3 when divided by 4, never 1. Four
        // bytes, for example, become 6 characters with remainder 2, and two padding characters
        // were left off.
        remainders.insert(encoded->size() % 4);
        // The comparison is with an optional, so a text that fails to read shows up as unequal and
        // nothing empty is dereferenced.
        EXPECT_EQ(KSAUHostLaunchContext::initWithEncodedValue(*encoded), context) << qPrintable(*encoded);
        // The flag is spelled out instead of taken from the constant, so a changed constant fails
        // here.
        EXPECT_EQ(context.programArguments(), (QStringList{QStringLiteral("--ksau-host-launch-context"), *encoded}));
    }
    // At least one text must have lost padding, or the loop would not have tested adding it back.
    EXPECT_TRUE(remainders.contains(2) || remainders.contains(3));
}

TEST(HostLaunchContext, RefusesTextThatIsNotAContext)
{
    // Encodes raw JSON directly, which allows members and types that a context would never write
    // itself.
    const auto encode = [](const QByteArray &json) {
        return QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    // The braces are left out so that a case can append further members before closing the object.
    const QByteArray required = R"("bundlePath":"/b","groupingMode":0,"logging":false,"sampler":false,"waitForDebuggerAttach":false)";
    struct Case { const char *what; QString text; bool reads; };
    // The case with one character too many still has a valid Base64 length: the object's 98 bytes
    // make 131 characters, and the added A makes 132. These decode to 99 bytes, the same JSON
    // followed by a zero byte, which must be refused.
    const std::vector<Case> cases = {
        {"minimal", encode("{" + required + "}"), true},
        {"null optional", encode("{" + required + R"(,"hostAppName":null})"), true},
        {"not Base64", QStringLiteral("!!!!"), false},
        {"one character too many", encode("{" + required + "}") + QStringLiteral("A"), false},
        {"empty", QString(), false},
        {"not JSON", encode("hello"), false},
        {"an array", encode("[]"), false},
        {"no bundlePath", encode(R"({"groupingMode":0,"logging":false,"sampler":false,"waitForDebuggerAttach":false})"), false},
        {"no sampler", encode(R"({"bundlePath":"/b","groupingMode":0,"logging":false,"waitForDebuggerAttach":false})"), false},
        {"unknown grouping", encode(R"({"bundlePath":"/b","groupingMode":3,"logging":false,"sampler":false,"waitForDebuggerAttach":false})"), false},
        {"grouping as text", encode(R"({"bundlePath":"/b","groupingMode":"0","logging":false,"sampler":false,"waitForDebuggerAttach":false})"), false},
        {"boolean as number", encode(R"({"bundlePath":"/b","groupingMode":0,"logging":1,"sampler":false,"waitForDebuggerAttach":false})"), false},
        {"name as number", encode("{" + required + R"(,"hostAppName":5})"), false},
    };
    // The loop goes on after a failure, and the printed name tells which case it was.
    for (const Case &c : cases)
        EXPECT_EQ(KSAUHostLaunchContext::initWithEncodedValue(c.text).has_value(), c.reads) << c.what;
}

TEST(HostLaunchContext, ReadsTheValueAfterTheFirstFlag)
{
    const QString first = *sample().encodedValue();
    const QString second = *KSAUHostLaunchContext(QStringLiteral("/other"), std::nullopt, KSAUHostGroupingMode::uid,
                                                  std::nullopt, false, false, false).encodedValue();
    const QString flag = KSAUServiceConstants::argHostLaunchContext;
    // The first flag wins over the later one, and white space around its value is ignored.
    EXPECT_EQ(KSAUHostLaunchContext::initWithArguments({QStringLiteral("host"), flag, QStringLiteral(" ") + first + QStringLiteral("\n"), flag, second}),
              sample());
    // A flag at the very end, a blank value and a value without its flag all give no context, not
    // a default one.
    EXPECT_EQ(KSAUHostLaunchContext::initWithArguments({QStringLiteral("host"), flag}), std::nullopt);
    EXPECT_EQ(KSAUHostLaunchContext::initWithArguments({QStringLiteral("host"), flag, QStringLiteral("  ")}), std::nullopt);
    EXPECT_EQ(KSAUHostLaunchContext::initWithArguments({QStringLiteral("host"), first}), std::nullopt);
}

TEST(HostLaunchContext, IdentityLeavesOutTheDebugSwitches)
{
    // Logging counts for equality but not for the identity key, so two unequal contexts can share
    // a key.
    EXPECT_EQ(sample(true).identityKey(), sample(false).identityKey());
    EXPECT_NE(sample(true), sample(false));
    // The key joins path, name, grouping number and hint with bars; vendor grouping is written as
    // 1.
    EXPECT_EQ(sample().identityKey(), QStringLiteral("/opt/Zizarid app/bin|Zizarid ü|1|aufx/dely?appl"));
    // An absent name leaves its field empty but keeps the bar, so the fields stay in their places.
    EXPECT_EQ(KSAUHostLaunchContext(QStringLiteral("/b"), std::nullopt, KSAUHostGroupingMode::architecture, std::nullopt, false,
                                    false, false).identityKey(),
              QStringLiteral("/b||2|"));
}

TEST(HostLaunchContext, PythonReadsOursAndWeReadPythons)
{
    const KSAUHostLaunchContext context = sample();
    const QString decodedByPython = python(QStringLiteral("decode"), *context.encodedValue());
    // Python sorts the keys and leaves non-ASCII letters unescaped, which makes its output fixed
    // enough to compare as plain text.
    EXPECT_EQ(decodedByPython,
              QStringLiteral(R"({"bundlePath": "/opt/Zizarid app/bin", "descriptorHint": "aufx/dely?appl", "groupingMode": 1, )"
                             R"("hostAppName": "Zizarid ü", "logging": true, "sampler": false, "waitForDebuggerAttach": true})"));

    // Python's own key order and spacing, and a context without the optional names.
    const QString fromPython = python(QStringLiteral("encode"),
        QStringLiteral(R"({"waitForDebuggerAttach": false, "sampler": true, "logging": false, "groupingMode": 2, "bundlePath": "/usr/lib/zizarid"})"));
    EXPECT_EQ(KSAUHostLaunchContext::initWithEncodedValue(fromPython),
              KSAUHostLaunchContext(QStringLiteral("/usr/lib/zizarid"), std::nullopt, KSAUHostGroupingMode::architecture,
                                    std::nullopt, false, true, false));
    const QString fullFromPython = python(QStringLiteral("encode"), decodedByPython);
    EXPECT_EQ(KSAUHostLaunchContext::initWithEncodedValue(fullFromPython), context);
}
