// The error window's alerts as message boxes: they open without holding up the loop, side by side,
// and the button the user picks reaches the error's recovery; closing one recovers nothing.

#include "TestEnv.h"

#include "app/CWErrorAlertPresenter.h"
#include "virirez/FNError.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace {

class RecordingAttempter : public FNErrorRecoveryAttempter
{
public:
    bool attemptRecoveryFromError(const Error &, int optionIndex) override
    {
        chosen << optionIndex;
        return true;
    }
    QList<int> chosen;
};

QAbstractButton *buttonTitled(QMessageBox *box, const QString &title)
{
    for (QAbstractButton *button : box->buttons())
        if (button->text() == title)
            return button;
    return nullptr;
}

} // namespace

TEST(ErrorAlertPresenter, AlertsOpenWithoutBlockingAndTheirButtonsRecover)
{
    auto presenter = std::make_shared<CWErrorAlertPresenter>();
    FNErrorWindow::setPresenter(presenter);
    auto attempter = std::make_shared<RecordingAttempter>();
    const QVariantMap options{{NSLocalizedRecoveryOptionsErrorKey, QStringList{"Learn More...", "Update..."}},
                              {FNErrorSupressesDetailsDisplay, true}};
    FNErrorWindow::registerError(errorWithDomain("ZZTest", -1, options, "Speaker Trouble", "%@", "It went wrong."),
                                 FNErrorWindowOptionNone, attempter);
    FNErrorWindow::registerError(errorWithDomain("ZZTest", -2, QVariantMap{{NSLocalizedRecoveryOptionsErrorKey, QStringList{"Learn More..."}}},
                                                 "Other Trouble", "%@", "Also wrong."),
                                 FNErrorWindowOptionNone, attempter);

    // Both are up at once and nothing waits on them.
    const auto open = presenter->openAlerts();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    for (QMessageBox *box : open)
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(open[0]->text(), QLatin1String("Speaker Trouble"));
    EXPECT_EQ(open[0]->informativeText(), QLatin1String("It went wrong."));
    EXPECT_TRUE(open[0]->detailedText().isEmpty()) << "the error asked for no details";
    EXPECT_FALSE(open[1]->detailedText().isEmpty());
    ASSERT_TRUE(buttonTitled(open[0], "Learn More..."));
    ASSERT_TRUE(buttonTitled(open[0], "Update..."));

    buttonTitled(open[0], "Update...")->click();
    EXPECT_EQ(attempter->chosen, QList<int>({1}));
    ASSERT_TRUE(testenv::waitUntil([&] { return presenter->openAlerts().size() == 1; }));

    // Closed by its close box, not by a button: no recovery.
    open[1]->close();
    ASSERT_TRUE(testenv::waitUntil([&] { return presenter->openAlerts().empty(); }));
    EXPECT_EQ(attempter->chosen, QList<int>({1}));
    FNErrorWindow::setPresenter(nullptr);
}
