// The password window over a prompt queue of the test's own: it shows the field of its kind, OK
// follows that field, and every way of ending it reaches the asker once; a withdrawn one just closes.

#include "AppTestSupport.h"
#include "TestEnv.h"

#include "app/SVPasswordWindow.h"
#include "shell/SVPasswordPromptService.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Both fields exist in a window of either kind, so callers choose by the kind they asked for.
QLineEdit *fieldOfKind(SVPasswordWindow *window, SVPasswordPromptKind kind)
{
    return kind == SVPasswordPromptKind::Password ? window->passwordField() : window->passcodeField();
}

// Turns a table's expected text into the form an answer carries: nullptr becomes nullopt, while ""
// would become an answer whose text is empty.
std::optional<QString> textOrNone(const char *text)
{
    return text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

} // namespace

// Runs the real queue against the real window provider. A test opens a window with ask(), ends it
// through the window or the service, then reads what the asker's callback collected in answers.
class PasswordWindowTest : public ::testing::Test
{
protected:
    void SetUp() override { service.setProvider(provider); }

    /// Asks as a speaker would; answers its window once open.
    SVPasswordWindow *ask(SVPasswordPromptKind kind)
    {
        // Drops what earlier prompts in a loop left behind, so a count of 1 afterwards belongs to
        // this prompt alone.
        answers.clear();
        identifier = service.requestPrompt(kind, QStringLiteral("Kitchen"),
                                           [this](const SVPasswordPromptAnswer &answer) { answers.push_back(answer); });
        // The wait's result is not checked here: on a timeout openWindow gives null, and the
        // caller's ASSERT_TRUE reports it.
        testenv::waitUntil([&] { return provider->openWindow(identifier) != nullptr; });
        return provider->openWindow(identifier);
    }

    // Shared with the service, and kept here so that tests can look up windows by prompt
    // identifier.
    std::shared_ptr<SVPasswordWindowPromptProvider> provider = std::make_shared<SVPasswordWindowPromptProvider>();
    SVPasswordPromptService service;
    // The latest prompt's identifier, which finds its window and withdraws it.
    std::uint64_t identifier = 0;
    // Collected in a list rather than a single value, so that a second answer to one prompt shows
    // up as a count of 2.
    std::vector<SVPasswordPromptAnswer> answers;
};

TEST_F(PasswordWindowTest, ShowsTheFieldOfItsKindAndOkFollowsIt)
{
    struct Case
    {
        SVPasswordPromptKind kind;
        const char *title;
        const char *label;
        bool offersRemember;
    };
    const Case cases[] = {
        {SVPasswordPromptKind::Password, "The remote speaker \"Kitchen\" requires a password.", "Password:", true},
        {SVPasswordPromptKind::Passcode, "Enter the on-screen code shown by \"Kitchen\".", "Passcode:", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SVPasswordWindow *window = ask(c.kind);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(QApplication::activeModalWidget(), window);
        EXPECT_EQ(window->titleField()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(window->passwordFieldLabel()->text(), QString::fromUtf8(c.label));
        QLineEdit *field = fieldOfKind(window, c.kind);
        // The field that must stay hidden; text put into it below must not enable OK.
        QLineEdit *other = field == window->passwordField() ? window->passcodeField() : window->passwordField();
        EXPECT_TRUE(field->isVisible());
        EXPECT_FALSE(other->isVisible());
        EXPECT_EQ(window->focusWidget(), field);
        EXPECT_EQ(window->passwordField()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(window->passcodeField()->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(window->rememberButton()->isVisible(), c.offersRemember);
        EXPECT_FALSE(window->hintField()->isVisible());
        EXPECT_TRUE(window->hintField()->text().isEmpty());
        // A screen reader names each button (OK, Cancel, the remember box) by its label.
        int buttons = 0;
        EXPECT_EQ(apptest::buttonsWithoutNames(window, &buttons).join(", ").toStdString(), "");
        EXPECT_EQ(buttons, 3);
        EXPECT_EQ(window->rememberButton()->accessibleName().toStdString(), "Remember this password");

        // OK is followed through four states: nothing typed, text in the hidden field alone, "1"
        // in the shown field, and the shown field emptied again, which must disable it once more.
        EXPECT_FALSE(window->okButton()->isEnabled());
        other->setText(QStringLiteral("x"));
        EXPECT_FALSE(window->okButton()->isEnabled()) << "the hidden field does not count";
        field->setText(QStringLiteral("1"));
        EXPECT_TRUE(window->okButton()->isEnabled());
        field->setText(QString());
        EXPECT_FALSE(window->okButton()->isEnabled());
        // Withdraws this case's prompt before the next case asks for its own; the answer this
        // causes is cleared by ask().
        service.cancelAllPrompts();
    }
}

TEST_F(PasswordWindowTest, EveryEndingAnswersTheAskerOnce)
{
    enum class Ending { Ok, Cancel, Escape, CloseBox };
    struct Case
    {
        const char *name;
        SVPasswordPromptKind kind;
        const char *typed;
        bool ticksRemember;
        Ending ending;
        const char *text; // nullptr: no answer
        bool remember;
    };
    // The Cancel row ticks the remember box and types a password, yet expects no text and remember
    // false: a refused prompt must carry neither over.
    const Case cases[] = {
        {"OK, remembered", SVPasswordPromptKind::Password, "secret", true, Ending::Ok, "secret", true},
        {"OK, not remembered", SVPasswordPromptKind::Password, "secret", false, Ending::Ok, "secret", false},
        {"passcode OK", SVPasswordPromptKind::Passcode, "1234", false, Ending::Ok, "1234", false},
        {"Cancel with text typed", SVPasswordPromptKind::Password, "secret", true, Ending::Cancel, nullptr, false},
        {"Escape", SVPasswordPromptKind::Password, "secret", false, Ending::Escape, nullptr, false},
        {"close box", SVPasswordPromptKind::Passcode, "1234", false, Ending::CloseBox, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A QPointer turns null when its window is deleted, so the check at the end of the loop
        // can watch for that without touching a dangling pointer.
        QPointer<SVPasswordWindow> window = ask(c.kind);
        ASSERT_TRUE(window);
        fieldOfKind(window, c.kind)->setText(QString::fromUtf8(c.typed));
        window->rememberButton()->setChecked(c.ticksRemember);
        switch (c.ending) {
        case Ending::Ok:
            window->okButton()->click();
            break;
        case Ending::Cancel:
            window->cancel();
            break;
        case Ending::Escape: {
            // Sent straight to the window, so the case does not depend on which widget holds the
            // keyboard focus.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(window, &escape);
            break;
        }
        case Ending::CloseBox:
            window->close();
            break;
        }
        // Checked without waiting, so the answer has to arrive before the click, key press or
        // close returns. Being an ASSERT, it also keeps answers[0] from being read when the list
        // is empty.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].text, textOrNone(c.text));
        EXPECT_EQ(answers[0].rememberPassword, c.remember);
        // The provider must have let go of the window already, although its deletion may come
        // later from the event loop, which is why the next check waits.
        EXPECT_EQ(provider->openWindow(identifier), nullptr);
        EXPECT_TRUE(testenv::waitUntil([&] { return window.isNull(); })) << "an answered window is deleted";
    }
}

TEST_F(PasswordWindowTest, WithdrawingClosesTheWindow)
{
    // With a single prompt open, withdrawing it by identifier and withdrawing all prompts must end
    // alike.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "cancelAllPrompts" : "cancelPrompt");
        QPointer<SVPasswordWindow> window = ask(SVPasswordPromptKind::Password);
        ASSERT_TRUE(window);
        window->passwordField()->setText(QStringLiteral("typed"));
        if (all)
            service.cancelAllPrompts();
        else
            service.cancelPrompt(identifier);
        ASSERT_EQ(answers.size(), 1u);
        // The text typed before the withdrawal must not reach the asker.
        EXPECT_EQ(answers[0].text, std::nullopt);
        EXPECT_EQ(provider->openWindow(identifier), nullptr);
        EXPECT_TRUE(testenv::waitUntil([&] { return window.isNull(); }));
    }
}

TEST_F(PasswordWindowTest, AWithdrawnWindowNeverReplies)
{
    // The queue answers the asker of a withdrawn prompt itself; a reply from the window as well
    // would be a second answer.
    SVPasswordWindowPromptProvider windows;
    int replies = 0;
    // The provider is driven directly, with no queue behind it, so a call to this callback can
    // come from the window's side alone. The test picks the identifier 7 itself and uses it for
    // the lookup and the closing.
    windows.showPrompt(SVPasswordPromptRequest::make(7, SVPasswordPromptKind::Password, QStringLiteral("Den")),
                       [&](const SVPasswordPromptAnswer &) { ++replies; });
    // Looked up without a wait, so showPrompt must have opened the window by the time it returns.
    QPointer<SVPasswordWindow> window = windows.openWindow(7);
    ASSERT_TRUE(window);
    window->passwordField()->setText(QStringLiteral("typed"));
    windows.closePrompt(7);
    EXPECT_EQ(windows.openWindow(7), nullptr);
    EXPECT_TRUE(testenv::waitUntil([&] { return window.isNull(); }));
    // Counted after the window is gone, so a reply sent while it closes or is destroyed would be
    // caught too.
    EXPECT_EQ(replies, 0);
}
