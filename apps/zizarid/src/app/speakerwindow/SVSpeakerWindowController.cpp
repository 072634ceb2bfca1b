/*
 * Builds the main window and keeps its rows in step with the speaker cabinet. Construction lays
 * out the fixed top part, then makes a row for each supported speaker and starts observing; from
 * then on notifications drive the changes. An added or renamed speaker is followed by a sort and a
 * layout, a removed one by a layout alone. The layout pass places local row, groups and speakers
 * from the top down and then sizes the window to fit them. The meter follows the audio source and
 * the window's visibility. Observers, hooks and rows point back into this object, so teardown runs
 * in a fixed order.
 */
#include "app/speakerwindow/SVSpeakerWindowController.h"

#include "dizevozov/SVImageButton.h"
#include "dizevozov/SVSpeakerHeaderViewController.h"
#include "app/speakerwindow/SVSpeakerViewController.h"
#include "app/speakerwindow/SVSpeakerWindowView.h"
#include "shell/CWAppController.h"
#include "shell/CWMainThread.h"
#include "shell/CWPreferences.h"
#include "virirez/FNAppController.h"
#include "dovovuzorazkit2/LMLevelMetersNode.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinet.h"
#include "dizevozov/SVColors.h"
#include "dizevozov/SVMetersView.h"
#include "dizevozov/SVScrollView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>

#include <algorithm>

namespace {

constexpr int kWindowWidth = SVSpeakerViewController::kRowWidth;
// Used only to centre the title label vertically; the other top controls have positions of their
// own.
constexpr int kTitleBarHeight = 20;
/// Where the list starts, below the title, the source pop-up, the effects button and the meter.
constexpr int kListTop = 88;

/// The rows of types 3, 4 and 5 share one section; groups have theirs; the local speaker stands alone.
bool isInSpeakersSection(unsigned type)
{
    return type == CWSpeakerTypeRemote || type == CWSpeakerTypeBluetooth || type == CWSpeakerTypeChromecast;
}

// Yields null when the user info lacks the key or holds another type, which is why addSpeaker and
// willRemoveSpeaker both test for null.
std::shared_ptr<CWSpeaker> speakerOf(const Notification &notification)
{
    return notification.userInfo.value(CWSpeakerCabientSpeakerKey).value<std::shared_ptr<CWSpeaker>>();
}

/// The list's content view: rows and headers are placed on it by hand, top down.
class FlippedView : public QWidget
{
public:
    using QWidget::QWidget;
};

/// The window's content: the list fills what the top part leaves.
class ContentView : public SVSpeakerWindowView
{
public:
    using SVSpeakerWindowView::SVSpeakerWindowView;
    // Null until windowDidLoad has made the scroll view, so a resize before that must not touch
    // it.
    QWidget *list = nullptr;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The base class handles the resize first, then the list takes the full width and the
        // height below kListTop: content 300 high leaves the list 212. A content shorter than 88
        // gives height 0 rather than a negative one.
        SVSpeakerWindowView::resizeEvent(event);
        if (list)
            list->setGeometry(0, kListTop, width(), std::max(0, height() - kListTop));
    }
};

} // namespace

// The window is complete when the constructor returns, though not shown; showWindow does that.
SVSpeakerWindowController::SVSpeakerWindowController(Environment environment)
    : m_environment(std::move(environment))
{
    CWAssertMainThread();
    windowDidLoad();
}

SVSpeakerWindowController::~SVSpeakerWindowController()
{
    // The observers go first, so that none of their notifications can reach rows or views that are
    // being destroyed below.
    m_sourceObserver.removeAll();
    m_cabinetObserver.removeAll();
    m_nameObserver.removeAll();
    m_patchObserver.removeAll();
    // The meters view lets go of the source's meter before the window, and the view with it, is
    // deleted.
    if (_metersView)
        _metersView->setMeters(nullptr);
    // The rows and headers go before the document view that holds their views.
    _computerSpeakerViewController.reset();
    _groupViewControllers.clear();
    _speakersViewControllers.clear();
    _groupHeaderController.reset();
    _speakersHeaderController.reset();
    // This deletes the whole widget tree, the document view included. A row's view still parented
    // there would be deleted with it and then again by the row that owns it, hence the resets
    // above.
    m_window.reset();
}

QMainWindow *SVSpeakerWindowController::window() const
{
    return m_window.get();
}

// Replaces the whole set of menus. QMenuBar does not take ownership of a menu added this way, so
// the caller must keep the menus alive while the bar shows them.
void SVSpeakerWindowController::setMenus(const QList<QMenu *> &menus)
{
    QMenuBar *bar = m_window->menuBar();
    bar->clear();
    for (QMenu *menu : menus)
        bar->addMenu(menu);
    // The bar goes above everything else: the window grows by its height.
    layoutSpeakerViews();
}

void SVSpeakerWindowController::setSkipsTaskbar(bool skips)
{
    m_window->setSkipsTaskbar(skips);
}

bool SVSpeakerWindowController::skipsTaskbar() const
{
    return m_window->skipsTaskbar();
}

int SVSpeakerWindowController::menuBarHeight() const
{
    // menuWidget() is asked because menuBar() would create an empty bar where there is none. A
    // native bar lies outside the window and an empty one shows nothing, so both count as 0.
    const auto *bar = qobject_cast<QMenuBar *>(m_window->menuWidget());
    if (!bar || bar->isNativeMenuBar() || bar->actions().isEmpty())
        return 0;
    // A height for the window's fixed width counts the extra lines of a bar that wraps; the size
    // hint stands in when the bar gives no such height.
    return bar->heightForWidth(kWindowWidth) > 0 ? bar->heightForWidth(kWindowWidth) : bar->sizeHint().height();
}

// Preferences passed in through the environment win over the shared ones, so every read and write
// in this class must go through here.
CWPreferences &SVSpeakerWindowController::preferences() const
{
    return m_environment.preferences ? *m_environment.preferences : CWPreferences::sharedPrefs();
}

void SVSpeakerWindowController::windowDidLoad()
{
    m_window = std::make_unique<SVSpeakerWindow>();
    m_window->setWindowTitle(QStringLiteral("Zizarid"));
    m_window->setAccessibleName(QStringLiteral("Zizarid"));
    QPalette palette = m_window->palette();
    palette.setColor(QPalette::Window, SVColorWindowBackground());
    m_window->setPalette(palette);
    m_window->setAutoFillBackground(true);
    // Both hooks capture this object. The window belongs to it and dies in its destructor, so the
    // hooks do not outlive what they call.
    m_window->onClose = [this] { windowWillClose(); };
    m_window->onScreenChange = [this] { windowDidChangeScreen(); };

    auto *content = new ContentView(m_window.get());
    m_window->setCentralWidget(content);

    _windowTitle = new QLabel(QStringLiteral("Zizarid"), content);
    _windowTitle->setObjectName(QStringLiteral("windowTitle"));
    QPalette titlePalette = _windowTitle->palette();
    titlePalette.setColor(QPalette::WindowText, Qt::white);
    _windowTitle->setPalette(titlePalette);
    _windowTitle->adjustSize();
    _windowTitle->move((kWindowWidth - _windowTitle->width()) / 2, (kTitleBarHeight - _windowTitle->height()) / 2);

    _audioSourceView = new SVAudioSourceView(content);
    _audioSourceView->setGeometry(10, 24, kWindowWidth - 20, 28);
    content->setAudioSourceView(_audioSourceView);

    _effectsButton = new SVImageButton(content);
    _effectsButton->setObjectName(QStringLiteral("effectsButton"));
    _effectsButton->setAccessibleName(QObject::tr("Effects"));
    _effectsButton->setGeometry(10, 58, 36, 22);
    // The button is also the connection's context object, so the connection ends when the button
    // is deleted.
    QObject::connect(_effectsButton, &QAbstractButton::clicked, _effectsButton, [this] { toggleEffects(); });

    _metersView = new SVMetersView(content);
    _metersView->setObjectName(QStringLiteral("metersView"));
    _metersView->setGeometry(56, 63, kWindowWidth - 66, 12);

    _scrollView = new SVScrollView(content);
    _scrollView->setObjectName(QStringLiteral("scrollView"));
    _scrollView->setFrameShape(QFrame::NoFrame);
    _scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content->list = _scrollView;

    // Must come before the resize below: restoring a saved geometry brings back the old size too,
    // and the list has to start from the empty height of 88.
    placeWindow();
    // The window starts with an empty list and grows to its rows.
    m_window->resize(kWindowWidth, kListTop);
    m_window->setFixedWidth(kWindowWidth);

    // Brings the app controller and the effects button up to date once by hand, as notifications
    // tell only of later changes. The button must exist by now.
    audioSourceChangedTarget();
    effectsWindowControllerDidChangePatch();

    // Has no parent until setWidget hands it to the scroll view, which then owns it.
    _speakerWindowFlippedView = new FlippedView;
    _speakerWindowFlippedView->setObjectName(QStringLiteral("speakerWindowFlippedView"));
    _speakerWindowFlippedView->resize(kWindowWidth, 0);
    _scrollView->setWidget(_speakerWindowFlippedView);
    // The document view keeps the size that layoutSpeakerViews gives it instead of being stretched
    // to the viewport; that difference in height is what scrolls.
    _scrollView->setWidgetResizable(false);

    _groupHeaderController = std::make_unique<SVSpeakerHeaderViewController>();
    _groupHeaderController->setTitle(QObject::tr("GROUPS"));
    _speakersHeaderController = std::make_unique<SVSpeakerHeaderViewController>();
    _speakersHeaderController->setTitle(QObject::tr("SPEAKERS"));

    // Needs the document view and both headers: rows are parented to the one, and the layout
    // dereferences the others even when their sections are empty.
    loadCurrentSpeakers();

    if (CWAudioSource *source = m_environment.audioSource) {
        m_sourceObserver.observe(CWAudioSourceChangedStatusNotification, source,
                                 [this](const Notification &) { audioSourceChangedStatus(); });
        m_sourceObserver.observe(CWAudioSourceChangedTargetNotification, source,
                                 [this](const Notification &) { audioSourceChangedTarget(); });
    }
    m_nameObserver.observe(CWSpeakerDidChangeNameNotification, nullptr,
                           [this](const Notification &) { speakerDidChangeName(); });
    // Not the toolkit's aboutToQuit: by then quitting has closed the window, and a close stores
    // the window as hidden, so a tray-only launch would never show it again.
    m_terminateObserver.observe(NSApplicationWillTerminateNotification, nullptr,
                                [this](const Notification &) { applicationWillTerminate(); });
}

void SVSpeakerWindowController::showWindow()
{
    m_window->show();
    m_window->raise();
    preferences().setMainWindowVisible(true);
    if (CWAudioSource *source = m_environment.audioSource) {
        // Each showing starts afresh, so repeated calls do not pile up observers and the source's
        // present patch is the one followed.
        m_patchObserver.removeAll();
        if (auto patch = source->effectsPatch()) {
            const auto followPatch = [this](const Notification &) { effectsWindowControllerDidChangePatch(); };
            // The cast picks the address of the DadodezModelObject part, which can differ from the
            // patch's own address once the pointer loses its type. Both registrations must use the
            // same one.
            m_patchObserver.observe(DadodezModelObjectDidChangeNotification, static_cast<DadodezModelObject *>(patch.get()), followPatch);
            m_patchObserver.observe(DadodezModelObjectDidCommitNotification, static_cast<DadodezModelObject *>(patch.get()), followPatch);
        }
    }
    // Comes after show(), because the meter is started only if the window is already visible.
    audioSourceChangedStatus();
}

void SVSpeakerWindowController::windowWillClose()
{
    // Stops the meter outright instead of going through audioSourceChangedStatus, which would ask
    // whether the window is visible while it is still closing.
    setMeters(false);
    preferences().setMainWindowVisible(false);
}

void SVSpeakerWindowController::windowDidChangeScreen()
{
    layoutSpeakerViews();
}

void SVSpeakerWindowController::applicationWillTerminate()
{
    m_sourceObserver.removeAll();
    m_cabinetObserver.removeAll();
    m_nameObserver.removeAll();
    m_patchObserver.removeAll();
    m_terminateObserver.removeAll();
    // Without this hook, the close that quitting brings about no longer reaches windowWillClose,
    // so the stored visibility stays as the user left it.
    m_window->onClose = nullptr;
    m_window->onScreenChange = nullptr;
    // The top-left point of the frame: the window grows downwards from it, and opens there next.
    const QPoint origin = m_window->frameGeometry().topLeft();
    preferences().setMainWindowOrigin(QPointF(origin));
    // The origin is stored beside the geometry so that placeWindow can tell whether the geometry
    // still belongs to the preferred origin.
    preferences().defaults().setObject(QVariantMap{{QStringLiteral("x"), origin.x()},
                                                   {QStringLiteral("y"), origin.y()},
                                                   {QStringLiteral("geometry"), m_window->saveGeometry()}},
                                       kFrameKey);
}

void SVSpeakerWindowController::placeWindow()
{
    // A position asked for before the window is shown is the frame's, and window managers differ
    // in what they make of it: some put the window's content there instead, and a window placed
    // at the origin it was saved at then opens lower by its title bar (or higher) at every
    // launch. The toolkit's own record of the last frame places the content itself, which every
    // window manager honours, and keeps the window on a screen. It stands only for the origin it
    // was saved with; an origin set since (or one no longer on a screen) is placed as asked.
    const QPoint origin = preferences().mainWindowOrigin().toPoint();
    if (const auto frame = preferences().defaults().dictionaryForKey(kFrameKey)) {
        const QPoint saved(frame->value(QStringLiteral("x")).toInt(), frame->value(QStringLiteral("y")).toInt());
        // With 100,50 saved and 100,50 preferred the geometry is restored; if the preference has
        // since become 300,50, the window is moved there instead. A missing or unreadable geometry
        // makes restoreGeometry return false, which also leads to the plain move.
        if (saved == origin && m_window->restoreGeometry(frame->value(QStringLiteral("geometry")).toByteArray()))
            return;
    }
    m_window->move(origin);
}

void SVSpeakerWindowController::setMeters(bool running)
{
    CWAudioSource *source = m_environment.audioSource;
    // Null detaches the view from the meter; that happens when asked to stop and also when there
    // is no source.
    _metersView->setMeters(running && source ? source->outputMeter() : nullptr);
}

void SVSpeakerWindowController::audioSourceChangedStatus()
{
    CWAudioSource *source = m_environment.audioSource;
    // The meter runs only while it can be seen; a source that stopped plays nothing, and its last
    // level must not stay lit.
    setMeters(source && source->isStarted() && m_window->isVisible());
    // A source still playing behind a hidden window loses only its meter; the display is cleared
    // just for a missing or stopped source.
    if (!source || !source->isStarted())
        _metersView->showSilence();
}

void SVSpeakerWindowController::audioSourceChangedTarget()
{
    CWAudioSource *source = m_environment.audioSource;
    CWAppController *controller = CWAppController::sharedController();
    // Passes the source's current target on, both at load and at each change; nothing happens
    // while either side is missing.
    if (source && controller)
        controller->setAudioTarget(source->target());
}

void SVSpeakerWindowController::effectsWindowControllerDidChangePatch()
{
    CWAudioSource *source = m_environment.audioSource;
    const auto patch = source ? source->effectsPatch() : nullptr;
    // The button looks off for no source, no patch, or a patch that is zeroed, and on for any
    // other patch.
    if (!patch || patch->isZeroed())
        _effectsButton->setImages(QStringLiteral("sv_fx_off"), QStringLiteral("sv_fx_off_pressed"));
    else
        _effectsButton->setImages(QStringLiteral("sv_fx_on"), QStringLiteral("sv_fx_on_pressed"));
}

void SVSpeakerWindowController::toggleEffects()
{
    if (CWAppController *controller = CWAppController::sharedController())
        controller->toggleEffectsWindow(nullptr);
}

void SVSpeakerWindowController::setAudioSourceTitle(const QString &title, const QIcon &icon)
{
    _audioSourceView->setTitle(title);
    _audioSourceView->setIcon(icon);
}

// ---- The rows ----

void SVSpeakerWindowController::loadCurrentSpeakers()
{
    const auto &cabinet = m_environment.cabinet;
    if (!cabinet)
        return;
    const auto speakers = cabinet->allSpeakers();
    if (!speakers.isEmpty()) {
        // The rows are all added first, then sorted and laid out once, rather than resizing the
        // window for each speaker as didAddSpeaker would.
        for (const auto &speaker : speakers)
            addSpeaker(speaker, cabinet->linksVolumeToSystem());
        sortSpeakersByName();
        layoutSpeakerViews();
    }
    // Registered only after the first load, and tied to this cabinet's own notification object.
    void *object = cabinet->notificationObject();
    m_cabinetObserver.observe(CWSpeakerCabinetDidAddSpeakerNotification, object,
                              [this](const Notification &n) { didAddSpeaker(speakerOf(n)); });
    m_cabinetObserver.observe(CWSpeakerCabinetWillRemoveSpeakerNotification, object,
                              [this](const Notification &n) { willRemoveSpeaker(speakerOf(n)); });
    m_cabinetObserver.observe(CWSpeakerCabinetDidChangeLinksVolumeNotification, object,
                              [this](const Notification &) { didChangeLinksVolume(); });
}

void SVSpeakerWindowController::addSpeaker(const std::shared_ptr<CWSpeaker> &speaker, bool linksVolumeToSystem)
{
    if (!speaker)
        return;
    const unsigned type = speaker->speakerType();
    const bool isGroup = type == CWSpeakerTypeGroup;
    // Speakers of an unknown type get no row and are passed over silently.
    if (type != CWSpeakerTypeLocal && !isGroup && !isInSpeakersSection(type))
        return;
    auto row = std::make_unique<SVSpeakerViewController>(speaker, m_environment.cabinet);
    // The document view becomes the Qt parent, but the controller still owns the view. A
    // reparented widget is hidden, so the row appears only when layoutSpeakerView shows it.
    row->view()->setParent(_speakerWindowFlippedView);
    row->setLinksVolumeToSystem(linksVolumeToSystem);
    if (type == CWSpeakerTypeLocal) {
        // There is a single slot for the local speaker: a second one replaces the first, whose row
        // is destroyed.
        _computerSpeakerViewController = std::move(row);
        return;
    }
    auto &header = isGroup ? _groupHeaderController : _speakersHeaderController;
    auto &list = isGroup ? _groupViewControllers : _speakersViewControllers;
    // The first row of a section brings its header into the list. An empty section's header has no
    // parent and stays hidden, and willRemoveSpeaker restores that state with the last row.
    if (list.empty())
        header->view()->setParent(_speakerWindowFlippedView);
    list.push_back(std::move(row));
}

void SVSpeakerWindowController::didAddSpeaker(const std::shared_ptr<CWSpeaker> &speaker)
{
    // The link flag is read afresh, so a row added later starts in the same mode as the others. A
    // null speaker adds nothing, and the sort and layout then just repeat.
    addSpeaker(speaker, m_environment.cabinet && m_environment.cabinet->linksVolumeToSystem());
    sortSpeakersByName();
    layoutSpeakerViews();
}

void SVSpeakerWindowController::willRemoveSpeaker(const std::shared_ptr<CWSpeaker> &speaker)
{
    if (!speaker)
        return;
    const unsigned type = speaker->speakerType();
    const bool isGroup = type == CWSpeakerTypeGroup;
    // The local speaker's row is not taken out here; it stays until it is replaced or the
    // controller goes.
    if (!isGroup && !isInSpeakersSection(type))
        return;
    auto &header = isGroup ? _groupHeaderController : _speakersHeaderController;
    auto &list = isGroup ? _groupViewControllers : _speakersViewControllers;
    // Matches the speaker object itself, not its name, so two speakers with the same name are kept
    // apart.
    const auto row = std::find_if(list.begin(), list.end(), [&](const auto &r) { return r->speaker() == speaker; });
    if (row == list.end())
        return;
    // Tested before the erase, while the row about to go is still counted: a size of 1 means that
    // the section will be empty.
    if (list.size() == 1)
        header->view()->setParent(nullptr);
    (*row)->view()->setParent(nullptr);
    // Destroys the row and with it the view it owns, which has just been detached from the
    // document view. The remaining rows keep their order, so no sort is needed.
    list.erase(row);
    layoutSpeakerViews();
}

void SVSpeakerWindowController::didChangeLinksVolume()
{
    const bool links = m_environment.cabinet && m_environment.cabinet->linksVolumeToSystem();
    if (_computerSpeakerViewController)
        _computerSpeakerViewController->setLinksVolumeToSystem(links);
    for (const auto &row : _groupViewControllers)
        row->setLinksVolumeToSystem(links);
    for (const auto &row : _speakersViewControllers)
        row->setLinksVolumeToSystem(links);
}

void SVSpeakerWindowController::speakerDidChangeName()
{
    sortSpeakersByName();
    layoutSpeakerViews();
}

void SVSpeakerWindowController::sortSpeakersByName()
{
    const QCollator collator = CWSpeakerNameCollator();
    const auto byName = [&collator](const auto &a, const auto &b) {
        return collator.compare(a->speaker()->displayName(), b->speaker()->displayName()) < 0;
    };
    // A stable sort keeps rows with equal names in their present order, so they do not swap places
    // at each rename. Only the vectors change here; the views move at the next layoutSpeakerViews.
    std::stable_sort(_groupViewControllers.begin(), _groupViewControllers.end(), byName);
    std::stable_sort(_speakersViewControllers.begin(), _speakersViewControllers.end(), byName);
}

// Returns the y at which the next view starts: a view 64 high placed at 64 gives 128.
int SVSpeakerWindowController::layoutSpeakerView(QWidget *view, int y)
{
    view->move(0, y);
    // Needed after setParent, which hides a widget even if it was visible before.
    view->show();
    view->update();
    return y + view->height();
}

// Runs after every change to the rows, the menu bar or the screen, and works everything out again
// from the current state.
void SVSpeakerWindowController::layoutSpeakerViews()
{
    int y = 0;
    if (_computerSpeakerViewController)
        y = layoutSpeakerView(_computerSpeakerViewController->view(), y);
    // Captures y by reference, so each section starts where the previous one ended; an empty
    // section takes no room at all.
    const auto placeSection = [&](SVSpeakerHeaderViewController &header,
                                  const std::vector<std::unique_ptr<SVSpeakerViewController>> &rows) {
        if (rows.empty())
            return;
        y = layoutSpeakerView(header.view(), y);
        bool first = true;
        for (const auto &row : rows) {
            // Set anew at every layout, since a sort or a removal can make another row the first,
            // and the first one under a header has no divider.
            row->setShowsDivider(!first);
            first = false;
            y = layoutSpeakerView(row->view(), y);
        }
    };
    placeSection(*_groupHeaderController, _groupViewControllers);
    placeSection(*_speakersHeaderController, _speakersViewControllers);

    // The window grows (or shrinks) with its list, keeping its top edge, but never past the
    // screen's visible height; the list scrolls beyond that.
    const int listHeight = std::max(0, m_window->height() - menuBarHeight() - kListTop);
    // Negative when the list has become shorter. With a single row 64 high in a window 152 high, a
    // new menu bar of 25 leaves 39 for the list, so delta is 25 and the window grows to 177.
    int delta = y - listHeight;
    const int windowHeight = m_window->frameGeometry().height();
    if (QScreen *screen = m_window->screen()) {
        const int visibleHeight = screen->availableGeometry().height();
        // With a frame 900 high, 1000 available and a delta of 200, the window grows by only 100.
        // A frame already taller than the screen gets a negative delta and shrinks.
        if (windowHeight + delta > visibleHeight)
            delta = visibleHeight - windowHeight;
    }
    const QRect frame = m_window->geometry();
    // The frame was measured with its decorations but the geometry is set without them; adding the
    // same delta is right for both.
    m_window->setGeometry(frame.x(), frame.y(), frame.width(), frame.height() + delta);
    // Set here as well as in the content view's resizeEvent, because Qt holds back a hidden
    // window's resize event until it is shown.
    _scrollView->setGeometry(0, kListTop, kWindowWidth, listHeight + delta);
    // The document view gets the full height of the rows even when the window was held to the
    // screen, and the scroll view covers the rest.
    _speakerWindowFlippedView->resize(kWindowWidth, y);
    _scrollView->update();
}

// The widgets returned from here on belong to the window's widget tree, so callers must not delete
// them or keep them beyond this controller.
QWidget *SVSpeakerWindowController::speakerWindowFlippedView() const
{
    return _speakerWindowFlippedView;
}

SVScrollView *SVSpeakerWindowController::scrollView() const
{
    return _scrollView;
}

SVMetersView *SVSpeakerWindowController::metersView() const
{
    return _metersView;
}

SVImageButton *SVSpeakerWindowController::effectsButton() const
{
    return _effectsButton;
}

SVAudioSourceView *SVSpeakerWindowController::audioSourceView() const
{
    return _audioSourceView;
}

QLabel *SVSpeakerWindowController::windowTitle() const
{
    return _windowTitle;
}
