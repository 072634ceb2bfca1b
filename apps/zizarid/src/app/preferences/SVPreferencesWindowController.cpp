/*
 * Builds the settings window with its toolbar and puts one pane's view at a time in the centre.
 * Toolbar clicks, selectPane and selectGeneralTab all end in switchTo, which settles the old
 * pane's edit, swaps the views and records the new pane in _selectedViewController. That pointer
 * owns nothing, as the panes belong to the unique_ptr members; closing, reloading and
 * selectedIdentifier all read it. A close request comes back through a callback to
 * windowShouldClose, so the shown pane has a say in it.
 */
#include "app/preferences/SVPreferencesWindowController.h"

#include "app/CWAccessibleNames.h"
#include "virirez/FNSystem.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMainWindow>
#include <QScreen>
#include <QToolBar>

namespace {
const QString kGeneral = QStringLiteral("General");
const QString kGroups = QStringLiteral("Groups");
const QString kAutomation = QStringLiteral("Automation");

/// Asks before closing whether the shown pane's edit can end.
class SVPreferencesWindow : public QMainWindow
{
public:
    explicit SVPreferencesWindow(std::function<bool()> shouldClose) : m_shouldClose(std::move(shouldClose)) {}

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (m_shouldClose())
            event->accept();
        else
            event->ignore();
    }

private:
    std::function<bool()> m_shouldClose;
};
} // namespace

SVPreferencesWindowController::SVPreferencesWindowController(SVPreferencesEnvironment environment)
    : m_environment(std::move(environment))
{
    m_window = std::make_unique<SVPreferencesWindow>([this] { return windowShouldClose(); });
    m_window->setObjectName(QStringLiteral("SVPreferencesWindow"));
    m_window->setWindowTitle(FNPreferencesOrSettingsName());

    // The preference toolbar: fixed, its items labelled under their images, one selected.
    _toolbar = m_window->addToolBar(QStringLiteral("Panes"));
    _toolbar->setObjectName(QStringLiteral("_toolbar"));
    _toolbar->setMovable(false);
    _toolbar->setFloatable(false);
    _toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    _toolbar->toggleViewAction()->setEnabled(false);
    _toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    // An action group is exclusive by default, so checking one item unchecks the others.
    auto *items = new QActionGroup(_toolbar);
    const struct {
        const QString &identifier;
        QString title;
        const char *icon;
        void (SVPreferencesWindowController::*clicked)();
    } panes[] = {
        {kGeneral, QObject::tr("General"), "preferences-system", &SVPreferencesWindowController::generalClicked},
        {kGroups, QObject::tr("Groups"), "system-users", &SVPreferencesWindowController::groupsClicked},
        {kAutomation, QObject::tr("Automation"), "media-playback-start", &SVPreferencesWindowController::transmissionClicked},
    };
    for (const auto &pane : panes) {
        QAction *item = _toolbar->addAction(QIcon::fromTheme(QString::fromLatin1(pane.icon)), pane.title);
        item->setObjectName(pane.identifier);
        item->setCheckable(true);
        items->addAction(item);
        // triggered comes from a click or trigger(), not from setChecked, so code that only moves
        // the selection does not start a second switch.
        QObject::connect(item, &QAction::triggered, m_window.get(), [this, clicked = pane.clicked] { (this->*clicked)(); });
    }

    // The toolbar's buttons, and the one that shows the items a narrow window leaves out.
    if (auto *more = _toolbar->findChild<QWidget *>(QStringLiteral("qt_toolbar_ext_button")))
        more->setAccessibleName(QObject::tr("More Panes"));
    CWNameButtonsByTheirLabels(m_window.get());

    // What loading the window does: the General pane, shown and selected, the window centred.
    _generalPreferencesViewController = std::make_unique<SVGeneralPreferencesViewController>(m_environment);
    switchTo(_generalPreferencesViewController.get(), true);
    toolbarItem(kGeneral)->setChecked(true);
    // The size is settled before centring, because the position follows from it: a 600 by 400
    // frame on a 1920 by 1040 area at the origin lands at (660, 320).
    m_window->adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
}

SVPreferencesWindowController::~SVPreferencesWindowController()
{
    // The panes own their views: the window lets go of the one it shows.
    if (m_window)
        m_window->takeCentralWidget();
}

QMainWindow *SVPreferencesWindowController::window() const
{
    return m_window.get();
}

void SVPreferencesWindowController::showWindow()
{
    // For the Automation pane this also replaces unfinished text with the stored limit, even when
    // the window was already open.
    if (_selectedViewController)
        _selectedViewController->reloadPreferences();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

bool SVPreferencesWindowController::windowShouldClose()
{
    // With no pane selected there is nothing to end. Otherwise endEditing may store the value as
    // well as check it.
    const bool ended = !_selectedViewController || _selectedViewController->endEditing();
    if (ended)
        m_window->setFocus(); // no control keeps the keyboard
    return ended;
}

QStringList SVPreferencesWindowController::toolbarSelectableItemIdentifiers()
{
    return {kGeneral, kGroups, kAutomation};
}

void SVPreferencesWindowController::generalClicked()
{
    // The constructor made this pane, so it is never new here and reads the preferences again.
    switchTo(_generalPreferencesViewController.get(), false);
}

template<typename Pane>
void SVPreferencesWindowController::switchToPaneMadeOnFirstUse(std::unique_ptr<Pane> &pane)
{
    // Noted before the pane is created, because afterwards the pointer no longer tells; switchTo
    // uses it to skip a second read of the preferences.
    const bool made = !pane;
    if (made)
        pane = std::make_unique<Pane>(m_environment);
    switchTo(pane.get(), made);
}

void SVPreferencesWindowController::groupsClicked()
{
    switchToPaneMadeOnFirstUse(_groupsPreferencesViewController);
}

void SVPreferencesWindowController::transmissionClicked()
{
    switchToPaneMadeOnFirstUse(_transmissionPreferencesViewController);
}

void SVPreferencesWindowController::selectGeneralTab()
{
    // setChecked does not emit triggered, so the switch has to be called for separately.
    toolbarItem(kGeneral)->setChecked(true);
    generalClicked();
}

void SVPreferencesWindowController::selectPane(const QString &identifier)
{
    QAction *item = toolbarItem(identifier);
    if (!item)
        return;
    // Unknown identifiers have returned by now, which is why the last branch below can take
    // Automation without testing for it.
    item->setChecked(true);
    if (identifier == kGeneral)
        generalClicked();
    else if (identifier == kGroups)
        groupsClicked();
    else
        transmissionClicked();
}

QString SVPreferencesWindowController::selectedIdentifier() const
{
    // Needs a selected pane: one not made yet is a null pointer, and an empty selection would
    // match it.
    if (_selectedViewController == _groupsPreferencesViewController.get())
        return kGroups;
    if (_selectedViewController == _transmissionPreferencesViewController.get())
        return kAutomation;
    return kGeneral;
}

QAction *SVPreferencesWindowController::toolbarItem(const QString &identifier) const
{
    // The match is on the object name, which holds the untranslated identifier, so it works
    // whatever language the titles are in.
    for (QAction *item : _toolbar->actions())
        if (item->objectName() == identifier)
            return item;
    return nullptr;
}

void SVPreferencesWindowController::switchTo(SVPreferencesPane *pane, bool justMade)
{
    // Choosing the shown pane again leaves its unfinished edit alone and reloads nothing.
    if (pane == _selectedViewController)
        return;
    if (_selectedViewController) {
        // An edit that cannot end is dropped rather than holding the window on its pane.
        if (!_selectedViewController->endEditing())
            _selectedViewController->abortEditing();
        // Must come before setCentralWidget, which would otherwise delete the old view although
        // its pane still owns it.
        m_window->takeCentralWidget();
    }
    // A pane just made has read the preferences; one shown before reads them again.
    if (!justMade)
        pane->reloadPreferences();
    CWNameButtonsByTheirLabels(pane->view());
    m_window->setCentralWidget(pane->view());
    // Changing a widget's parent hides it, so a view that was taken out earlier has to be shown
    // again.
    pane->view()->show();
    // Set before the lookup below, since selectedIdentifier works from this pointer.
    _selectedViewController = pane;
    if (QAction *item = toolbarItem(selectedIdentifier()))
        item->setChecked(true);
    m_window->adjustSize();
}
