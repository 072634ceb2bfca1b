// The first-run tour's window: its configuration, its steps and how the tour ends.
#include "dizevozov/GWWindowController.h"

#include "foundation/JSONSerialization.h"
#include "virirez/FNAppController.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNLogError.h"
#include "webkit/WebView.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QKeyEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QVBoxLayout>

namespace {
// Compiled-in resources, reached through the qrc scheme, so the script loads the same way whether
// the tour's pages come from resources or from disk.
const QString kTourScript = QStringLiteral("qrc:/dizevozov/ksDizevozov.js");
const QString kAddBodyClass = QStringLiteral("ksDizevozov.addBodyClass");
// Also the lower limit for a configured height: sizeFromConfiguration turns down a window that
// would leave the page no room above this bar.
constexpr int kNativeContextHeight = 64;
} // namespace

// Builds the window and parses the configuration but neither shows nor loads anything; the parsed
// values are first used when beginTourWithCompletion calls initializeTour.
GWWindowController::GWWindowController(const QString &jsonConfig, const QString &resourceRoot,
                                       std::unique_ptr<WebView> webView)
    : FNWebWindow(std::move(webView))
    , m_resourceRoot(resourceRoot)
{
    // Named after the application whose tour it is, as its menu item names it.
    setWindowTitle(QCoreApplication::translate("GWWindowController", "%1 Tour").arg(QCoreApplication::applicationName()));
    // Titled and closable: no resizing, no minimising.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_webContext = new QWidget(this);
    m_webContext->setObjectName(QStringLiteral("webContext"));
    // Stretch 1 against the bar's fixed height gives the page all the remaining space: at the
    // default 750 that is 750 - 64 = 686.
    layout->addWidget(m_webContext, 1);
    m_nativeContext = new QWidget(this);
    m_nativeContext->setObjectName(QStringLiteral("nativeContext"));
    m_nativeContext->setFixedHeight(kNativeContextHeight);
    layout->addWidget(m_nativeContext);

    auto *bar = new QHBoxLayout(m_nativeContext);
    bar->setContentsMargins(20, 12, 20, 12);
    m_leftNavButton = new QPushButton(QObject::tr("Back"), m_nativeContext);
    m_leftNavButton->setObjectName(QStringLiteral("leftNavButton"));
    m_rightNavButton = new QPushButton(QObject::tr("Next"), m_nativeContext);
    m_rightNavButton->setObjectName(QStringLiteral("rightNavButton"));
    m_rightNavButton->setDefault(true);
    m_tourCounterView = new GWTourCounterView(m_nativeContext);
    m_tourCounterView->setObjectName(QStringLiteral("tourCounterView"));
    // The Back button keeps its place while hidden, so the dots and Next stay where they are.
    QSizePolicy keepPlace = m_leftNavButton->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_leftNavButton->setSizePolicy(keepPlace);
    m_tourCounterView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    bar->addWidget(m_leftNavButton);
    // Only the dots stretch, so the two buttons stay at the ends of the bar and the dots take the
    // width between them.
    bar->addWidget(m_tourCounterView, 1);
    bar->addWidget(m_rightNavButton);
    QObject::connect(m_leftNavButton, &QPushButton::clicked, this, [this] { backClicked(); });
    QObject::connect(m_rightNavButton, &QPushButton::clicked, this, [this] { forwardClicked(); });

    changeWindowSize(kDefaultSize, false);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    setWebWindowDelegate(this);
    parseConfigString(jsonConfig);
}

GWWindowController::~GWWindowController()
{
    // Destroyed without being closed: the tour is over all the same, but nobody is left to call.
    m_tourCompletedBlock = nullptr;
    // The base class is destroyed after this part of the object, so it must not keep a delegate
    // pointer that leads back here.
    setWebWindowDelegate(nullptr);
}

// Starts from an empty map, so a failure leaves nothing of an earlier configuration behind. Only a
// null string counts as missing here; an empty but non-null one goes to the parser.
void GWWindowController::parseConfigString(const QString &text)
{
    m_configuration.clear();
    m_hasConfiguration = false;
    if (text.isNull()) {
        FNLogError(QStringLiteral("Empty welcome window config"));
        return;
    }
    Error error;
    const QVariant parsed = JSONSerialization::JSONObjectWithData(text.toUtf8(), &error);
    if (!parsed.isValid()) {
        FNLogError(error);
        return;
    }
    // A document whose top level is not an object has no keys: the tour finds no "path" in it.
    m_configuration = parsed.toMap();
    // Says only that the text was parsed, not that a tour can be made from it: "[1, 2]" sets this
    // too, with an empty map, and initializeTour is what then fails.
    m_hasConfiguration = true;
}

QString GWWindowController::cssClassForAppName()
{
    // Each space becomes its own hyphen, so "My App" gives "my-app"; other characters that CSS
    // treats specially are left as they are.
    return QCoreApplication::applicationName().toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

QString GWWindowController::appVersionString()
{
    return QCoreApplication::applicationVersion();
}

QString GWWindowController::appNameFromURL(const QUrl &url)
{
    const auto reference = FNApplicationReference::applicationReferenceWithPath(url.toLocalFile());
    return reference ? reference->displayName() : QString(QLatin1String(""));
}

QString GWWindowController::base64FileIconFromURL(const QUrl &url, QSizeF size)
{
    const auto reference = FNApplicationReference::applicationReferenceWithPath(url.toLocalFile());
    // QSizeF::isEmpty is true when either side is zero or negative, so the image below has at
    // least one pixel each way.
    if (!reference || reference->iconName().isEmpty() || size.isEmpty())
        return QLatin1String("");
    const QString name = reference->iconName();
    // An icon name may be a file path or a name in the desktop's icon theme; only an absolute path
    // is opened as a file.
    const QIcon icon = QFileInfo(name).isAbsolute() ? QIcon(name) : QIcon::fromTheme(name);
    if (icon.isNull())
        return QLatin1String("");
    const QSize pixels(int(std::ceil(size.width())), int(std::ceil(size.height())));
    QImage image(pixels, QImage::Format_RGBA8888);
    // A new QImage has undefined contents, so it is cleared first; otherwise the icon's
    // transparent parts would show whatever was in memory.
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is saved.
        QPainter painter(&image);
        icon.paint(&painter, image.rect());
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return QLatin1String("");
    return QString::fromLatin1(png.toBase64());
}

QColor GWWindowController::colorFromConfiguration(const QVariant &value)
{
    const QVariantList parts = value.toList();
    // The type is checked as well as the length because toList also converts some other types,
    // such as a string list.
    if (value.typeId() != QMetaType::QVariantList || parts.size() != 4)
        return Qt::black;
    // Values out of range are pulled to the nearest end, and an entry that is not a number reads
    // as 0: [2, -1, 0.5, 1] becomes 1, 0, 0.5, 1.
    auto channel = [](const QVariant &v) { return std::clamp(v.toDouble(), 0.0, 1.0); };
    return QColor::fromRgbF(channel(parts[0]), channel(parts[1]), channel(parts[2]), channel(parts[3]));
}

QSize GWWindowController::sizeFromConfiguration(const QVariant &value)
{
    // Two unsigned numbers in braces, with optional decimals and spaces. A minus sign or a unit
    // makes the match fail, which gives the default size.
    static const QRegularExpression form(QStringLiteral(R"(^\s*\{\s*(\d+(?:\.\d*)?)\s*,\s*(\d+(?:\.\d*)?)\s*\}\s*$)"));
    const QRegularExpressionMatch match = form.match(value.toString());
    if (!match.hasMatch())
        return kDefaultSize;
    const QSize size(qRound(match.captured(1).toDouble()), qRound(match.captured(2).toDouble()));
    // "{630.5, 750}" rounds to 631 by 750, while "{630, 64}" falls back to the default because the
    // button bar alone would fill it.
    return size.width() > 0 && size.height() > kNativeContextHeight ? size : kDefaultSize;
}

// Turns a configured path into a URL, or an invalid URL when there is no such file in the folder.
// Callers test isValid to tell a missing page. cleanPath resolves ".." before the comparison: with
// root ":/zizarid", "../x.html" becomes ":/x.html" and is refused.
QUrl GWWindowController::urlForPath(const QString &relativePath) const
{
    // The resource named by the last component, in the folder given by the rest.
    const QString path = QDir::cleanPath(m_resourceRoot + QLatin1Char('/') + relativePath);
    // Inside the folder, not merely under a name that begins like it ("Tour" and "Tour-old").
    QString folder = QDir::cleanPath(m_resourceRoot);
    // A root of "/" already ends with a slash; adding another would make the prefix match nothing.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    if (relativePath.isEmpty() || !path.startsWith(folder) || !QFileInfo(path).isFile())
        return {};
    // Qt's file classes write resources as ":/a.html" but URLs need "qrc:/a.html", so putting the
    // scheme in front is enough.
    if (path.startsWith(QLatin1Char(':')))
        return QUrl(QStringLiteral("qrc") + path);
    return QUrl::fromLocalFile(path);
}

// The upper bound for all navigation. Several pages count one step each and a single page counts
// its states. Before initializeTour has run, or for a single page that was not found and has no
// states, the result is 0.
unsigned GWWindowController::stepCount() const
{
    // A single page without states still is one step.
    if (!m_isMultipage && m_currentPageURL.isValid() && m_tourStates.isEmpty())
        return 1;
    return static_cast<unsigned>(m_tourStates.size());
}

// Chooses the kind of tour from the type of "path": a string is one page stepped through by
// "css-states", a non-empty array is one page per entry. False means neither; a page that does not
// exist still returns true and leaves m_currentPageURL invalid, which the caller must check.
bool GWWindowController::initializeTour()
{
    m_tourIndex = 0;
    const QVariant path = m_configuration.value(QStringLiteral("path"));
    if (path.typeId() == QMetaType::QString) {
        m_isMultipage = false;
        m_tourStates = m_configuration.value(QStringLiteral("css-states")).toStringList();
        m_currentPageURL = urlForPath(path.toString());
    } else if (path.typeId() == QMetaType::QVariantList && !path.toList().isEmpty()) {
        m_isMultipage = true;
        // In a tour of several pages the list holds page paths, not body classes;
        // displayCurrentTourPage reads it according to m_isMultipage.
        m_tourStates = path.toStringList();
        m_currentPageURL = urlForPath(m_tourStates.first());
    } else {
        FNLogError(QStringLiteral("Invalid Dizevozov configuration"));
        return false;
    }

    const unsigned steps = stepCount();
    // A single step leaves nothing to choose, so the dots are hidden and not set up.
    m_tourCounterView->setVisible(steps != 1);
    if (steps != 1) {
        m_tourCounterView->setDelegate(this);
        m_tourCounterView->setActiveColor(colorFromConfiguration(m_configuration.value(QStringLiteral("blip-active-color"))));
        m_tourCounterView->setInactiveColor(colorFromConfiguration(m_configuration.value(QStringLiteral("blip-inactive-color"))));
        m_tourCounterView->setMaxTourPages(steps);
        m_tourCounterView->setCurrentTourPage(m_tourIndex);
    }

    const QSize size = sizeFromConfiguration(m_configuration.value(QStringLiteral("size"), QStringLiteral("{630, 750}")));
    if (size != this->size())
        changeWindowSize(size, false);
    return true;
}

void GWWindowController::beginTourWithCompletion(std::function<void()> completion)
{
    m_tourCompletedBlock = std::move(completion);
    // A tour that cannot show its first page ends at once, without a window.
    if (!initializeTour()) {
        handleCompletion();
        return;
    }
    if (!m_currentPageURL.isValid()) {
        FNLogError(QStringLiteral("No Tour url available for index %1").arg(m_tourIndex));
        handleCompletion();
        return;
    }
    // Set before any page is requested, since webWindowDidLoadContent ignores loads while this is
    // false.
    m_running = true;
    show();
    raise();
    activateWindow();
    updateNavigationButtons();
    displayCurrentTourPage();
}

// Handed to getContentFromURL as its callback for each page load. The script goes in before the
// calls to its function are staged; if it cannot be injected, the error is logged and the tour
// goes on.
void GWWindowController::preloadTourScript(const QStringList &bodyClasses)
{
    Error error;
    if (!injectJSFileAtURL(QUrl(kTourScript), &error))
        FNLogError(error);
    for (const QString &name : bodyClasses)
        stageJavaScriptMethod(kAddBodyClass, {name});
}

// Shows the step at m_tourIndex, which the caller has already set and checked. With "path" as
// "tour.html" and states "a" and "b", step 0 loads the page with the application's class and "a",
// and step 1 only changes the body class. Going back to step 0 loads the page again.
void GWWindowController::displayCurrentTourPage()
{
    if (m_isMultipage) {
        // value() answers an empty string for an index outside the list, which urlForPath turns
        // into an invalid URL, so that case ends the tour too.
        const QUrl url = urlForPath(m_tourStates.value(static_cast<qsizetype>(m_tourIndex)));
        if (!url.isValid()) {
            FNLogError(QStringLiteral("No Tour url available for index %1").arg(m_tourIndex));
            endTour();
            return;
        }
        m_currentPageURL = url;
        getContentFromURL(url, [this] { preloadTourScript({cssClassForAppName()}); });
        return;
    }
    if (!m_currentPageURL.isValid()) {
        FNLogError(QStringLiteral("No Tour url available for index %1").arg(m_tourIndex));
        endTour();
        return;
    }
    const QString state = m_tourStates.value(static_cast<qsizetype>(m_tourIndex));
    if (m_tourIndex == 0) {
        QStringList classes{cssClassForAppName()};
        if (!state.isEmpty())
            classes << state;
        getContentFromURL(m_currentPageURL, [this, classes] { preloadTourScript(classes); });
        return;
    }
    // The same page takes the step's state: no reload.
    evaluateJavaScript(QStringLiteral("ksDizevozov.clearBodyClass()"));
    // Must follow the clearing call, which would otherwise take the new class away again.
    evaluateJavaScript(WebView::scriptForCall(kAddBodyClass, {state}));
}

void GWWindowController::updateNavigationButtons()
{
    // Adding to the index, not subtracting from the count, avoids unsigned wrap-around when the
    // count is 0. With 3 steps, index 2 is the last since 2 + 1 >= 3.
    const bool last = m_tourIndex + 1 >= stepCount();
    m_rightNavButton->setText(last ? QObject::tr("Close Tour") : QObject::tr("Next"));
    m_leftNavButton->setVisible(m_tourIndex != 0);
    m_tourCounterView->setCurrentTourPage(m_tourIndex);
}

// On the last step the button reads "Close Tour" and this same method ends the tour: with 3 steps,
// index 2 goes to 3, which is no step. The index stays there until initializeTour sets it back to
// 0.
void GWWindowController::forwardClicked()
{
    ++m_tourIndex;
    if (m_tourIndex >= stepCount()) {
        endTour();
        return;
    }
    updateNavigationButtons();
    displayCurrentTourPage();
}

void GWWindowController::backClicked()
{
    // The index is unsigned, so going below 0 would wrap to a huge step number.
    if (m_tourIndex == 0)
        return;
    --m_tourIndex;
    updateNavigationButtons();
    displayCurrentTourPage();
}

void GWWindowController::blipWasClickedAtIndex(unsigned index)
{
    if (index >= stepCount())
        return;
    // Jumps straight to the step in either direction, without passing through those between.
    m_tourIndex = index;
    updateNavigationButtons();
    displayCurrentTourPage();
}

void GWWindowController::keyPressEvent(QKeyEvent *event)
{
    // Unlike the Next button, the key stops at the last step, so holding it down cannot close the
    // tour.
    if (event->key() == Qt::Key_Right && m_tourIndex + 1 < stepCount()) {
        forwardClicked();
        return;
    }
    if (event->key() == Qt::Key_Left && m_tourIndex > 0) {
        backClicked();
        return;
    }
    FNWebWindow::keyPressEvent(event);
}

// Needs m_webContext to exist already, as the layout and the view are both placed in it.
void GWWindowController::attachWebView(QWidget *view)
{
    auto *layout = new QVBoxLayout(m_webContext);
    layout->setContentsMargins(0, 0, 0, 0);
    view->setParent(m_webContext);
    // The layout sets the geometry only later, so the view is given its full size at once.
    view->resize(m_webContext->size());
    view->move(0, 0);
    layout->addWidget(view);
}

void GWWindowController::webWindowDidLoadContent(FNWebWindow *, const QUrl &)
{
    // A page that finishes loading after the tour ended does not bring the window back.
    if (!m_running)
        return;
    // Recorded as soon as a page has loaded, so the tour counts as seen even if the application
    // quits before it ends.
    FNAppController::tourWasSeen();
    show();
    raise();
    activateWindow();
}

// One failed page ends the whole tour; the completion still runs, so whoever started the tour is
// not left waiting.
void GWWindowController::webWindowDidReceiveError(FNWebWindow *, const Error &error)
{
    FNLogError(error);
    endTour();
}

void GWWindowController::endTour()
{
    handleCompletion();
    // close() leads to closeEvent and so to handleCompletion a second time; the first pass has
    // already taken the block out.
    close();
}

void GWWindowController::handleCompletion()
{
    // Cleared first, so a load that finishes from here on does not raise the window.
    m_running = false;
    // Ended or failed, the tour counts as seen: a first launch does not show it again.
    FNAppController::tourWasSeen();
    evaluateJavaScript(QStringLiteral("document.body.remove()"));
    // Taken before it runs: whatever the block does (even begin the tour again), it runs once.
    if (auto block = std::exchange(m_tourCompletedBlock, nullptr))
        block();
}

// The way a tour ends when the user closes the window directly, without passing through endTour.
void GWWindowController::closeEvent(QCloseEvent *event)
{
    handleCompletion();
    FNWebWindow::closeEvent(event);
}
