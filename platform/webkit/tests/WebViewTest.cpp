// Calls staged for a page: held until its document is ready, dropped with a document that is
// replaced, and their arguments never able to break out of the call.
#include "RecordingWebView.h"

#include <gtest/gtest.h>

TEST(WebView, CallArgumentsAreJsonEncoded)
{
    struct Case
    {
        const char *name;
        QVariantList arguments;
        QString script;
    };
    const Case cases[] = {
        {"no argument", {}, "ns.fn()"},
        {"plain text", {QStringLiteral("zizarid")}, R"(ns.fn("zizarid"))"},
        {"quotes and a closing call", {QStringLiteral("a'); alert(1); ('")}, R"(ns.fn("a'); alert(1); ('"))"},
        {"double quote, backslash, line break", {QStringLiteral("x\"\\\ny")}, R"(ns.fn("x\"\\\ny"))"},
        {"several of several types", {QStringLiteral("a"), 2, true}, R"(ns.fn("a",2,true))"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WebView::scriptForCall(QStringLiteral("ns.fn"), c.arguments), c.script) << c.name;
}

TEST(WebView, StagedCallsWaitForTheDocumentAndDieWithIt)
{
    RecordingWebView view;
    view.load(QUrl(QStringLiteral("qrc:/a.html")), QStringLiteral("var pre = 1;"));
    view.stageJavaScriptMethod(QStringLiteral("f"), {1});
    view.stageJavaScriptMethod(QStringLiteral("g"), {2});
    EXPECT_TRUE(view.scripts.isEmpty()) << "nothing runs before the document is ready";

    // A page replaced before it was ready takes its calls with it.
    view.load(QUrl(QStringLiteral("qrc:/b.html")), {});
    view.stageJavaScriptMethod(QStringLiteral("h"), {3});
    view.finishLoading();
    EXPECT_EQ(view.scripts, QStringList({"h(3)"}));

    // Once ready, a call runs at once.
    view.stageJavaScriptMethod(QStringLiteral("i"), {});
    EXPECT_EQ(view.scripts, QStringList({"h(3)", "i()"}));

    // A failed load runs nothing that was staged for it.
    view.load(QUrl(QStringLiteral("qrc:/missing.html")), {});
    view.stageJavaScriptMethod(QStringLiteral("j"), {});
    view.finishLoading(false);
    view.load(QUrl(QStringLiteral("qrc:/c.html")), {});
    view.finishLoading();
    EXPECT_EQ(view.scripts, QStringList({"h(3)", "i()"}));
}
