// The controller's questions as message boxes: "Do not show this message again" is offered only
// where the answer can be remembered, and ticked there it keeps the question from coming back.
// A program that ends with an error alert open ends cleanly.
#include "virirez/FNAlertWindows.h"
#include "virirez/FNAppController.h"
#include "virirez/FNErrorWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace {

/// Answers the next message box with its first button, ticking its check box when it has one;
/// says whether it had one.
class Answerer
{
public:
    Answerer()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (!box || !box->isVisible())
                    continue;
                m_hadCheckBox = box->checkBox() != nullptr;
                if (box->checkBox())
                    box->checkBox()->setChecked(true);
                for (QAbstractButton *button : box->buttons())
                    if (box->buttonRole(button) == QMessageBox::AcceptRole)
                        button->click();
                m_timer.stop();
                return;
            }
        });
        m_timer.start();
    }
    std::optional<bool> hadCheckBox() const { return m_hadCheckBox; }

private:
    QTimer m_timer;
    std::optional<bool> m_hadCheckBox;
};

TEST(AlertRunner, OffersNotAskingAgainOnlyForAQuestionWithAKey)
{
    FNErrorWindow::setDontShowAgainIdentifiers({});
    FNInstallAlertRunner(QStringLiteral("Alert Test"));
    const struct
    {
        const char *key;
        bool offered;
    } cases[] = {{"", false}, {"zzAlertRunnerQuestion", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const FNConditionalAlert question{QString::fromLatin1(c.key), QStringLiteral("Sure?"), QString(),
                                          {QStringLiteral("Don't"), QStringLiteral("Do")}};
        {
            Answerer answerer;
            EXPECT_EQ(FNAppController::runConditionalAlert(question), FNAlertFirstButtonReturn);
            ASSERT_TRUE(answerer.hadCheckBox().has_value()) << "no box shown";
            EXPECT_EQ(*answerer.hadCheckBox(), c.offered);
        }
        // Asked again: only the remembered one is not shown.
        Answerer again;
        EXPECT_EQ(FNAppController::runConditionalAlert(question), FNAlertFirstButtonReturn);
        EXPECT_EQ(again.hadCheckBox().has_value(), !c.offered);
    }
    FNAppController::setAlertRunner({});
    FNErrorWindow::setDontShowAgainIdentifiers({});
}

// The application object is gone before the presenter's alerts are (they live as long as the
// installed presenter, to static destruction): closing one then crashed the program on its way out.
TEST(ErrorAlertPresenter, AProgramEndingWithAnAlertOpenEndsCleanly)
{
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(VIRIREZ_ALERT_OPEN_AT_EXIT), {QStringLiteral("-platform"), QStringLiteral("offscreen")});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
