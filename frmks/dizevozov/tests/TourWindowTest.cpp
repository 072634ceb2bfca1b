// The tour window against a recording web view: its pages and their scripts, the buttons, keys and
// dots that move through the steps, and a completion that runs once however the tour ends.
#include "dizevozov/GWWindowController.h"

#include "RecordingWebView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>

namespace {
// Must match the application name that SetUp() sets: "Tour Test" becomes the class "tour-test",
// lower case with a hyphen for the space.
const QString kAppClass = QStringLiteral(R"(ksDizevozov.addBodyClass("tour-test"))");

// GoogleTest builds a new fixture for every test, so the folder, the pointer and the counter start
// afresh. Tests that loop over several cases share one fixture and set `completions` back to 0
// themselves.
class TourWindow : public ::testing::Test
{
protected:
    // The name has to be set before a controller is made, since the expected window title and body
    // class both come from it. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        QCoreApplication::setApplicationName(QStringLiteral("Tour Test"));
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath(QStringLiteral("Tour"));
        for (const char *page : {"one", "two", "three", "single"}) {
            QFile file(root.filePath(QStringLiteral("Tour/%1.html").arg(QLatin1String(page))));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("<html><body>page</body></html>");
        }
    }

    /// A tour window over `config`, its web view recorded.
    std::unique_ptr<GWWindowController> make(const QString &config)
    {
        auto view = std::make_unique<RecordingWebView>();
        // Taken before the move, because the controller owns the view afterwards. The pointer is
        // good only while the returned tour lives, and a further make() points it at the newer
        // view.
        web = view.get();
        return std::make_unique<GWWindowController>(config, root.path(), std::move(view));
    }

    // The completion may already have run when this returns: a tour that cannot be shown ends
    // inside beginTourWithCompletion().
    std::unique_ptr<GWWindowController> begin(const QString &config)
    {
        auto tour = make(config);
        tour->beginTourWithCompletion([this] { ++completions; });
        return tour;
    }

    // Built from the same root folder that make() hands to the controller, so the result can be
    // compared directly with the recorded load addresses.
    QUrl page(const char *name) const
    {
        return QUrl::fromLocalFile(root.filePath(QStringLiteral("Tour/%1.html").arg(QLatin1String(name))));
    }

    // sendEvent() delivers the key before it returns and needs no keyboard focus, so a test can
    // check the step on its next line.
    static void press(QWidget &window, Qt::Key key)
    {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &event);
    }

    QTemporaryDir root;
    // Not owned; null until make() has run.
    RecordingWebView *web = nullptr;
    // Counts runs instead of noting that one happened, so that a second run of the completion
    // shows up.
    int completions = 0;
};

// A list under "path" makes a tour with one page per step. The inactive colour has three numbers
// on purpose: read as red, green and blue they would give blue, so a black result shows that the
// list was turned down.
const QString kThreePages = QStringLiteral(R"({"path": ["Tour/one.html", "Tour/two.html", "Tour/three.html"],
    "blip-active-color": [1, 0, 0, 1], "blip-inactive-color": [0, 0, 1]})");
// A single string under "path" makes a tour of one page, whose steps are the entries of
// "css-states", set as classes on the body.
const QString kThreeStates = QStringLiteral(R"({"path": "Tour/single.html", "css-states": ["capture", "speakers", "effects"]})");
} // namespace

TEST_F(TourWindow, MultiPageTourLoadsAPagePerStepWithTheTourScriptFirst)
{
    // The load is not finished yet, which is what lets the checks below tell the script handed
    // over with the load from the calls held back until the document is there.
    auto tour = begin(kThreePages);
    ASSERT_EQ(web->loads.size(), 1);
    EXPECT_EQ(web->loads[0].url, page("one"));
    EXPECT_TRUE(web->loads[0].preloadScript.contains(QLatin1String("var ksDizevozov"))) << "the tour script runs before the page's";
    EXPECT_TRUE(web->scripts.isEmpty()) << "calls wait for the document";
    web->finishLoading();
    EXPECT_EQ(web->scripts, QStringList({kAppClass}));
    EXPECT_TRUE(tour->isVisible());
    EXPECT_EQ(tour->windowTitle(), QStringLiteral("Tour Test Tour"));
    EXPECT_EQ(tour->size(), QSize(630, 750)) << "the default size";

    // The dots: three, the colours from the configuration, three numbers giving black.
    EXPECT_FALSE(tour->tourCounterView()->isHidden());
    EXPECT_EQ(tour->tourCounterView()->maxTourPages(), 3u);
    EXPECT_EQ(tour->tourCounterView()->activeColor(), QColor(Qt::red));
    EXPECT_EQ(tour->tourCounterView()->inactiveColor(), QColor(Qt::black));

    // One move and what must hold after it. The actions "next", "back" and "dot N" are carried out
    // below; "start" matches none of them, so its row checks the state the tour opened in.
    struct Step
    {
        const char *action;
        unsigned index;
        const char *page;
        bool backShown;
        const char *nextTitle;
    };
    // The rows build on each other and cannot be reordered: the index runs 0, 1, 2, 1, 0, then
    // jumps to 2 and back to 0. The dot rows move by two steps at once, which the buttons cannot
    // do.
    const Step steps[] = {
        {"start", 0, "one", false, "Next"},
        {"next", 1, "two", true, "Next"},
        {"next", 2, "three", true, "Close Tour"},
        {"back", 1, "two", true, "Next"},
        {"back", 0, "one", false, "Next"},
        {"dot 2", 2, "three", true, "Close Tour"},
        {"dot 0", 0, "one", false, "Next"},
    };
    for (const Step &s : steps) {
        const QString action = QLatin1String(s.action);
        if (action == QLatin1String("next"))
            tour->rightNavButton()->click();
        else if (action == QLatin1String("back"))
            tour->leftNavButton()->click();
        else if (action.startsWith(QLatin1String("dot"))) {
            // The last character of the action is the dot's index, so "dot 2" presses at the
            // centre of blips()[2]. This holds for one digit only.
            const QPointF at = tour->tourCounterView()->blips()[action.back().digitValue()].position;
            QMouseEvent event(QEvent::MouseButtonPress, at, tour->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(tour->tourCounterView(), &event);
        }
        // The class call of a newly loaded page waits for the end of its load, so the load has to
        // finish before the scripts are checked.
        web->finishLoading();
        EXPECT_EQ(tour->tourIndex(), s.index) << s.action;
        EXPECT_EQ(web->loads.last().url, page(s.page)) << s.action;
        EXPECT_EQ(tour->currentPageURL(), page(s.page)) << s.action;
        EXPECT_EQ(tour->leftNavButton()->isVisible(), s.backShown) << s.action;
        EXPECT_EQ(tour->rightNavButton()->text(), QLatin1String(s.nextTitle)) << s.action;
        EXPECT_EQ(tour->tourCounterView()->currentTourPage(), s.index) << s.action;
        EXPECT_EQ(web->scripts.last(), kAppClass) << s.action << ": each page gets the application's class";
    }
    // The first page plus six moves; the "start" row loads nothing.
    EXPECT_EQ(web->loads.size(), 7);
    EXPECT_EQ(completions, 0);
}

// The steps of a single page are told apart only by a class on its body, so this follows the
// scripts sent rather than the pages loaded.
TEST_F(TourWindow, SinglePageTourChangesItsStateWithoutReloading)
{
    auto tour = begin(kThreeStates);
    web->finishLoading();
    EXPECT_EQ(web->scripts, QStringList({kAppClass, R"(ksDizevozov.addBodyClass("capture"))"}));
    EXPECT_EQ(tour->tourCounterView()->maxTourPages(), 3u);

    // Emptied so that the next comparison sees just what one step sends. The order matters there:
    // clearing after adding would take the new class away again.
    web->scripts.clear();
    tour->forwardClicked();
    EXPECT_EQ(web->scripts, QStringList({"ksDizevozov.clearBodyClass()", R"(ksDizevozov.addBodyClass("speakers"))"}));
    // No finishLoading() is needed between these steps, as the document is already there and the
    // calls go out at once.
    tour->forwardClicked();
    EXPECT_EQ(web->scripts.last(), R"(ksDizevozov.addBodyClass("effects"))");
    EXPECT_EQ(tour->rightNavButton()->text(), QStringLiteral("Close Tour"));
    EXPECT_EQ(web->loads.size(), 1) << "the one page is never reloaded";

    // Going back to the first step loads the page afresh with its first state.
    tour->backClicked();
    tour->backClicked();
    // Two steps back from index 2 add a single load: index 1 is reached by changing the class,
    // index 0 by loading.
    EXPECT_EQ(web->loads.size(), 2);
    web->finishLoading();
    EXPECT_EQ(web->scripts.last(), R"(ksDizevozov.addBodyClass("capture"))");
}

TEST_F(TourWindow, AStateIsEncodedSoItCannotBreakOutOfTheCall)
{
    // The second state holds a single quote, a bracket and a call of its own. Between single
    // quotes it would end the argument early; inside the double-quoted string expected below it
    // stays plain text.
    auto tour = begin(QStringLiteral(R"({"path": "Tour/single.html", "css-states": ["a", "b'); evil('"]})"));
    web->finishLoading();
    tour->forwardClicked();
    EXPECT_EQ(web->scripts.last(), R"(ksDizevozov.addBodyClass("b'); evil('"))");
}

// At the last step the right arrow differs from the right button: the button closes the tour
// there, the key does nothing.
TEST_F(TourWindow, ArrowKeysMoveOnlyWhereAStepExists)
{
    auto tour = begin(kThreeStates);
    web->finishLoading();
    press(*tour, Qt::Key_Left);
    EXPECT_EQ(tour->tourIndex(), 0u) << "no step before the first";
    press(*tour, Qt::Key_Right);
    press(*tour, Qt::Key_Right);
    EXPECT_EQ(tour->tourIndex(), 2u);
    press(*tour, Qt::Key_Right);
    EXPECT_EQ(tour->tourIndex(), 2u) << "the right arrow does not end the tour";
    EXPECT_TRUE(tour->isVisible());
    EXPECT_EQ(completions, 0);
    press(*tour, Qt::Key_Left);
    EXPECT_EQ(tour->tourIndex(), 1u);
    // Tried at index 1, which has a step on either side, so a wrong move in either direction would
    // be seen.
    press(*tour, Qt::Key_Down);
    EXPECT_EQ(tour->tourIndex(), 1u);
}

TEST_F(TourWindow, AOneStepTourHidesTheDotsAndOffersCloseAtOnce)
{
    // Three ways to come to one step: a list with one page, one page with one state, and one page
    // that names no states.
    for (const QString &config : {QStringLiteral(R"({"path": ["Tour/one.html"]})"),
                                  QStringLiteral(R"({"path": "Tour/single.html", "css-states": ["only"]})"),
                                  QStringLiteral(R"({"path": "Tour/single.html"})")}) {
        // The loop shares the fixture's counter, and each turn makes and ends a tour of its own.
        completions = 0;
        auto tour = begin(config);
        web->finishLoading();
        EXPECT_TRUE(tour->tourCounterView()->isHidden()) << config.toStdString();
        EXPECT_FALSE(tour->leftNavButton()->isVisible()) << config.toStdString();
        EXPECT_EQ(tour->rightNavButton()->text(), QStringLiteral("Close Tour")) << config.toStdString();
        tour->rightNavButton()->click();
        EXPECT_EQ(completions, 1) << config.toStdString();
        EXPECT_FALSE(tour->isVisible()) << config.toStdString();
    }
}

TEST_F(TourWindow, CompletionRunsOnceHoweverTheTourEnds)
{
    // `end` gets the recorded view as well as the controller, because a failed load is reported by
    // the view and not by the window.
    struct Case
    {
        const char *name;
        std::function<void(GWWindowController &, RecordingWebView &)> end;
    };
    const Case cases[] = {
        {"Close Tour", [](GWWindowController &t, RecordingWebView &) {
             // Three pages take three clicks: two go from index 0 to 2, the third falls on "Close
             // Tour".
             t.rightNavButton()->click();
             t.rightNavButton()->click();
             t.rightNavButton()->click();
         }},
        {"the window's close button midway", [](GWWindowController &t, RecordingWebView &) {
             // Moves to the second page first, so the window is closed with steps still to come.
             t.rightNavButton()->click();
             t.close();
         }},
        {"a page that fails to load", [](GWWindowController &t, RecordingWebView &w) {
             // The click starts loading the second page, and it is this load that then fails.
             t.rightNavButton()->click();
             w.finishLoading(false);
         }},
    };
    for (const Case &c : cases) {
        completions = 0;
        auto tour = begin(kThreePages);
        web->finishLoading();
        c.end(*tour, *web);
        EXPECT_EQ(completions, 1) << c.name;
        EXPECT_FALSE(tour->isVisible()) << c.name;
        // Ending the tour also empties the page, whichever way it ended.
        EXPECT_EQ(web->scripts.last(), QStringLiteral("document.body.remove()")) << c.name;
        // Whatever comes after: closed again, a late page load.
        tour->close();
        web->finishLoading();
        EXPECT_EQ(completions, 1) << c.name;
        EXPECT_FALSE(tour->isVisible()) << c.name << ": a late page does not bring the window back";

        // Begun again, it starts at the first step with a fresh completion.
        tour->beginTourWithCompletion([this] { completions += 10; });
        EXPECT_EQ(tour->tourIndex(), 0u) << c.name;
        EXPECT_EQ(web->loads.last().url, page("one")) << c.name;
        tour->close();
        // 1 from the first run and 10 from the second. A total of 12 would mean that the first
        // completion ran again, 21 that the second ran twice.
        EXPECT_EQ(completions, 11) << c.name;
    }
}

// Whoever waits for the completion must not be left waiting, so a tour that cannot start runs it
// at once, without a window and without loading a page.
TEST_F(TourWindow, ATourThatCannotBeShownCountsAsCompleted)
{
    struct Case
    {
        const char *name;
        QString config;
    };
    const Case cases[] = {
        {"no text", QString()},
        {"not JSON", QStringLiteral("{\"path\": [")},
        {"no path", QStringLiteral(R"({"css-states": ["a"]})")},
        {"an empty list of pages", QStringLiteral(R"({"path": []})")},
        {"a path of another type", QStringLiteral(R"({"path": 3})")},
        {"a page that is not there", QStringLiteral(R"({"path": ["Tour/missing.html"]})")},
        {"a single page that is not there", QStringLiteral(R"({"path": "Tour/missing.html", "css-states": ["a"]})")},
        {"a page outside the tour's folder", QStringLiteral(R"({"path": "../../../etc/hostname"})")},
        // A folder beside the tour's whose name only begins with the tour folder's name.
        {"a page in a folder that shares the tour folder's name as its prefix",
         QStringLiteral(R"({"path": "../%1-beside/page.html"})").arg(QFileInfo(root.path()).fileName())},
    };
    // This page really exists, so the case built from it can fail only because of where the page
    // lies, not because it is missing. QTemporaryDir makes a unique name, and the sibling folder
    // takes it as its prefix.
    const QString beside = root.path() + QStringLiteral("-beside");
    ASSERT_TRUE(QDir().mkpath(beside));
    // QTemporaryDir removes only its own folder. The guard removes the sibling, also when a failed
    // assertion leaves the test early.
    const auto removeBeside = qScopeGuard([&] { QDir(beside).removeRecursively(); });
    {
        QFile page(beside + QStringLiteral("/page.html"));
        ASSERT_TRUE(page.open(QIODevice::WriteOnly));
        page.write("<html></html>");
    }
    for (const Case &c : cases) {
        completions = 0;
        auto tour = begin(c.config);
        // Checked without finishLoading(): the completion has run before begin() returns.
        EXPECT_EQ(completions, 1) << c.name;
        EXPECT_FALSE(tour->isVisible()) << c.name;
        EXPECT_TRUE(web->loads.isEmpty()) << c.name;
    }

    // A later page that is missing ends the tour when it is reached.
    completions = 0;
    // The first page exists, so the tour opens as usual; the missing page is noticed on the step
    // to it, again without waiting for a load to report failure.
    auto tour = begin(QStringLiteral(R"({"path": ["Tour/one.html", "Tour/missing.html"]})"));
    web->finishLoading();
    tour->forwardClicked();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(tour->isVisible());
}

TEST(GWWindowControllerConfiguration, ColoursAndSizes)
{
    struct ColourCase
    {
        const char *json;
        QColor colour;
    };
    // Only a list of exactly four numbers is taken as a colour; three, five or a string give
    // black. Numbers outside 0 to 1 are clamped one by one: in the last row 2 becomes 1 and -1
    // becomes 0.
    const ColourCase colours[] = {
        {"[1, 0.5, 0, 1]", QColor::fromRgbF(1, 0.5, 0, 1)},
        {"[0, 0, 1]", Qt::black},
        {"[0, 0, 1, 1, 1]", Qt::black},
        {"\"red\"", Qt::black},
        {"[2, -1, 0, 1]", QColor::fromRgbF(1, 0, 0, 1)},
    };
    for (const ColourCase &c : colours) {
        // A JSON document is parsed here from an array, so a bare value such as "red" is wrapped
        // in one and taken out again. This gives the same kinds of QVariant that a parsed
        // configuration holds.
        const QVariant value = QJsonDocument::fromJson(QByteArray("[") + c.json + "]").array().first().toVariant();
        EXPECT_EQ(GWWindowController::colorFromConfiguration(value), c.colour) << c.json;
    }

    struct SizeCase
    {
        QVariant text;
        QSize size;
    };
    // Spaces around the numbers are allowed and fractions are rounded to the nearest whole: 800.4
    // gives 800, 600.6 gives 601. An empty size, another notation or a value that is not text
    // falls back to 630 by 750.
    const SizeCase sizes[] = {
        {QStringLiteral("{630, 750}"), {630, 750}},
        {QStringLiteral("{400,500}"), {400, 500}},
        {QStringLiteral(" { 800.4 , 600.6 } "), {800, 601}},
        {QStringLiteral("{0, 0}"), {630, 750}},
        {QStringLiteral("800x600"), {630, 750}},
        {42, {630, 750}},
    };
    for (const SizeCase &c : sizes)
        EXPECT_EQ(GWWindowController::sizeFromConfiguration(c.text), c.size) << c.text.toString().toStdString();
}

TEST_F(TourWindow, TheConfiguredSizeIsTheWindowsContentSize)
{
    auto tour = begin(QStringLiteral(R"({"path": ["Tour/one.html"], "size": "{500, 400}"})"));
    EXPECT_EQ(tour->size(), QSize(500, 400));
    // Equal limits fix the window at its configured size.
    EXPECT_EQ(tour->minimumSize(), tour->maximumSize()) << "the user cannot resize it";
}

TEST(ShippedTours, EveryStepOfEachApplicationsTourHasItsPage)
{
    // The variable must name the source tree. Without it the path begins at "/frmks" and opening
    // the configuration below fails the test.
    const QString tours = qEnvironmentVariable("ZIZARID_SOURCE_DIR") + QStringLiteral("/frmks/dizevozov/tours");
    for (const QString &app : {QStringLiteral("zizarid"), QStringLiteral("ZizaridServer")}) {
        const std::string name = app.toStdString();
        QFile file(tours + QLatin1Char('/') + app + QStringLiteral("/Tour/config.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        auto view = std::make_unique<RecordingWebView>();
        RecordingWebView *web = view.get();
        // Each application's own folder is the root, so the paths in its configuration are
        // resolved against it.
        GWWindowController tour(QString::fromUtf8(file.readAll()), tours + QLatin1Char('/') + app, std::move(view));
        int completions = 0;
        tour.beginTourWithCompletion([&] { ++completions; });
        ASSERT_TRUE(tour.isVisible()) << name;
        const QStringList steps = tour.tourStates();
        EXPECT_GE(steps.size(), 3) << name << ": a few steps";
        // Each turn checks one step and then presses the right button. On the last step that press
        // closes the tour, which is why the counter must be 0 at the top of every turn and 1 after
        // the loop.
        for (qsizetype i = 0; i < steps.size(); ++i) {
            ASSERT_EQ(completions, 0) << name << " step " << i;
            web->finishLoading();
            // In a tour with a single page this stays the same file for every step, and only the
            // state looked for in it changes.
            const QString page = QFileInfo(web->loads.last().url.toLocalFile()).absoluteFilePath();
            QFile html(page);
            ASSERT_TRUE(html.open(QIODevice::ReadOnly)) << name << " step " << i;
            const QByteArray text = html.readAll();
            EXPECT_TRUE(text.contains("qrc:/dizevozov/tour.css")) << name << " step " << i << ": the look the tours share";
            if (!tour.isMultipage()) {
                // The single page shows a section for each state the configuration names.
                EXPECT_TRUE(text.contains("class=\"step " + steps[i].toUtf8() + "\"")) << name << " " << steps[i].toStdString();
                QFile css(QFileInfo(page).absolutePath() + QStringLiteral("/tour.css"));
                ASSERT_TRUE(css.open(QIODevice::ReadOnly));
                // A plain text search, so the selector must be spelt just like this: a state
                // "intro" needs "body.intro .step.intro" in the style sheet beside the page.
                EXPECT_TRUE(css.readAll().contains("body." + steps[i].toUtf8() + " .step." + steps[i].toUtf8())) << name;
            }
            tour.rightNavButton()->click();
        }
        EXPECT_EQ(completions, 1) << name << ": Close Tour on the last step ends it";
    }
}

TEST(GWWindowControllerPages, NameAndIconOfAnApplication)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // One plain colour, so that the icon can still be recognised after it has been scaled.
    QImage red(16, 16, QImage::Format_RGBA8888);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(dir.filePath(QStringLiteral("red.png"))));
    QFile entry(dir.filePath(QStringLiteral("org.example.Player.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    // The icon is given by its full path, which makes the result independent of the icon themes
    // installed.
    entry.write("[Desktop Entry]\nType=Application\nName=Example Player\nExec=/bin/true\nIcon=" +
                QFile::encodeName(dir.filePath(QStringLiteral("red.png"))) + "\n");
    // Closing writes out the buffered text; the entry is read back from disk below.
    entry.close();
    const QUrl player = QUrl::fromLocalFile(entry.fileName());

    EXPECT_EQ(GWWindowController::appNameFromURL(player), QStringLiteral("Example Player"));
    // 20.5 is rounded up to 21 while 10 stays as it is. The answer is PNG data in Base64, decoded
    // again to check it.
    const QString icon = GWWindowController::base64FileIconFromURL(player, {20.5, 10});
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(QByteArray::fromBase64(icon.toLatin1()), "PNG"));
    EXPECT_EQ(decoded.size(), QSize(21, 10)) << "the size rounded up";
    EXPECT_EQ(decoded.pixelColor(10, 5), QColor(Qt::red));

    const QUrl nothing = QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.desktop")));
    EXPECT_EQ(GWWindowController::appNameFromURL(nothing), QStringLiteral(""));
    // Checked separately, because a null QString also compares equal to an empty one.
    EXPECT_FALSE(GWWindowController::appNameFromURL(nothing).isNull());
    EXPECT_EQ(GWWindowController::base64FileIconFromURL(nothing, {16, 16}), QStringLiteral(""));
}
