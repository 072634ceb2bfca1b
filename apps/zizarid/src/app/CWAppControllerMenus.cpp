// The application controller's menus and actions: the speakers menu with its shortcuts, the
// application menu, the status menu's source item and "Transmit To:" section, the source submenu,
// the taskbar menu's contents, item validation, the source choices that become the audio source's
// target, and the recent applications, which follow every change of that target.

#include "shell/CWAppController.h"

#include "app/CWAppWindows.h"
#include "app/CWAudioBoardInterface.h"
#include "app/CWStatusItemController.h"
#include "deriviru/LMKAudioSourceMenu.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"
#include "shell/CWMainThread.h"
#include "shell/CWPreferences.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/CWSpeakerCabinetInterface.h"
#include "virirez/FNApplicationReference.h"

#include <QAction>
#include <QKeySequence>
#include <QLocale>
#include <QMenu>
#include <QTimer>

#include <algorithm>

namespace {

// menuNeedsUpdate finds the status menu's speaker section by comparing item texts with this
// constant, so buildMenus must create the header from it too. Were the header's text to differ,
// the search would find nothing and no speakers would be inserted there.
const QString kTransmitTo = QStringLiteral("Transmit To:");

using Action = void (CWAppController::*)(QObject *);

// Ties an action's name to the method that runs it. The same name becomes the menu item's object
// name, which is how validateMenuItem later recognises the item.
struct ActionEntry
{
    const char *name;
    Action action;
};

// The actions menu items name (by object name), for building and validating them.
const ActionEntry kActions[] = {
    {"showZizarid", &CWAppController::showZizarid},
    {"toggleMainWindow", &CWAppController::toggleMainWindow},
    {"toggleEffectsWindow", &CWAppController::toggleEffectsWindow},
    {"showSpeakerOptions", &CWAppController::showSpeakerOptions},
    {"showPermissionsWindow", &CWAppController::showPermissionsWindow},
    {"disconnectAllSpeakers", &CWAppController::disconnectAllSpeakers},
    {"toggleLinkSystemVolume", &CWAppController::toggleLinkSystemVolume},
    {"speakerVolumeUp", &CWAppController::speakerVolumeUp},
    {"speakerVolumeDown", &CWAppController::speakerVolumeDown},
    {"speakerVolumeMute", &CWAppController::speakerVolumeMute},
    {"showTourWindow", &CWAppController::showTourWindow},
    {"showAbout", &CWAppController::showAbout},
    {"showPrefs", &CWAppController::showPrefs},
    {"showHelp", &CWAppController::showHelp},
    {"showApplicationSupport", &CWAppController::showApplicationSupport},
    {"checkForUpdate", &CWAppController::checkForUpdate},
};

// A new item sending `name` to the controller.
QAction *actionItem(QMenu *menu, const QString &title, const char *name, CWAppController *controller)
{
    QAction *item = menu->addAction(title);
    // Set whether or not the name is in kActions. A name missing from that table leaves the item
    // without a connection, and validateMenuItem then treats it as one it does not manage.
    item->setObjectName(QString::fromLatin1(name));
    for (const ActionEntry &entry : kActions) {
        if (qstrcmp(entry.name, name) != 0)
            continue;
        const Action action = entry.action;
        // The item is the connection's context, so the connection ends with the item. The
        // controller is held as a plain pointer and must still exist whenever the item can be
        // triggered. The action receives the item itself as its sender.
        QObject::connect(item, &QAction::triggered, item, [controller, action, item] { (controller->*action)(item); });
    }
    return item;
}

// "Quit Zizarid" (Ctrl+Q): the tray's menu and the window's menu bar quit the same way.
void addQuitItem(QMenu *menu, CWAppController *controller)
{
    QAction *quit = menu->addAction(QObject::tr("Quit Zizarid"));
    // "terminate" is not in kActions, so validateMenuItem leaves this item as it is: quitting
    // stays possible even while the user interface is locked and the listed actions are disabled.
    quit->setObjectName(QStringLiteral("terminate"));
    // Spelled out: the desktop's standard binding for quitting is empty where no desktop theme runs.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, quit, [controller] { controller->terminate(); });
}

// Rebuilds the speakers menu soon after the speakers change: its shortcuts work without the menu
// being opened, so its items must already be those of the speakers there are, in the state they
// are in. One rebuild serves every change of one turn of the loop.
void followSpeakers(QMenu *menu, CWAppController *controller, std::weak_ptr<bool> controllerAlive)
{
    // The timer is a child of the menu and goes away with it, so no rebuild can run for a menu
    // that was deleted.
    auto *rebuild = new QTimer(menu);
    rebuild->setSingleShot(true);
    rebuild->setInterval(0);
    QObject::connect(rebuild, &QTimer::timeout, menu, [menu, controller, controllerAlive] {
        // The controller may be gone before the menu. The weak flag is checked first, and an
        // expired or false flag skips the rebuild instead of using a dangling pointer.
        if (const auto alive = controllerAlive.lock(); alive && *alive)
            controller->menuNeedsUpdate(menu);
    });
    NotificationCenter &center = NotificationCenter::defaultCenter();
    for (const QString &name : {CWSpeakerCabinetDidAddSpeakerNotification, CWSpeakerCabinetWillRemoveSpeakerNotification,
                                CWSpeakerDidChangeNameNotification, CWSpeakerDidChangeStateNotification}) {
        // invokeMethod starts the timer in the timer's own thread, which QTimer requires, even
        // when the notification is posted from another one. Starting a running timer only restarts
        // it: three speakers added in one turn make three starts but a single timeout, and so one
        // rebuild.
        center.addObserver(rebuild, name, nullptr, [rebuild](const Notification &) {
            QMetaObject::invokeMethod(rebuild, qOverload<>(&QTimer::start));
        });
    }
    // The centre's lambdas hold the raw timer pointer. Without this removal, a notification
    // arriving after the menu's deletion would reach a freed timer. The pointer serves here only
    // as the key of the observer.
    QObject::connect(rebuild, &QObject::destroyed, [rebuild] { NotificationCenter::defaultCenter().removeObserver(rebuild); });
}

// An item that carries a speaker to toggle has both an action and a target.
bool hasActionAndTarget(const QAction *item)
{
    // The "No Speakers Found" placeholder has no data set, so it yields null here and gets no
    // number shortcut.
    return item->data().value<std::shared_ptr<CWSpeaker>>() != nullptr;
}

// Removes (and frees) the items of `menu` from `first` up to the next separator (not included).
void removeItemsUpToSeparator(QMenu *menu, int first)
{
    // The loop walks a copy of the action list, so removals do not shift the indexes. With
    // [Speaker Window, A, B, separator, …] and first = 1, it removes A and B and stops at the
    // separator. A `first` past the end removes nothing.
    QList<QAction *> items = menu->actions();
    for (int i = first; i < items.size() && !items[i]->isSeparator(); ++i) {
        menu->removeAction(items[i]);
        // removeAction only detaches an item. Those the menu owns are deleted as well, or each
        // update would leave the previous set behind as children of the menu; items with another
        // parent are left to that parent.
        if (items[i]->parent() == menu)
            delete items[i];
    }
}

// Inserts `items` in their given order at `position`. Every item goes before the same existing
// action, so A and B put at position 1 of [Window, separator] give [Window, A, B, separator]. With
// a position at or past the end, `before` is null and the items are appended.
void insertItems(QMenu *menu, int position, const QList<QAction *> &items)
{
    const QList<QAction *> existing = menu->actions();
    QAction *before = position < existing.size() ? existing[position] : nullptr;
    for (QAction *item : items)
        menu->insertAction(before, item);
}

} // namespace

// Makes fresh, sorted items for the speakers, owned by `parent` but not yet in any menu; the
// caller adds them. The list is never empty, since a disabled placeholder stands in when no
// speaker gives an item.
QList<QAction *> CWAppController::speakersMenuItemsInDock(bool inDock, QObject *parent)
{
    CWAssertMainThread();
    QList<std::shared_ptr<CWSpeaker>> speakers;
    if (auto cabinet = speakerCabinet())
        speakers = cabinet->allSpeakers();
    // Null entries have to go before the sort, because the comparator and the loop below work on
    // the speakers themselves.
    speakers.removeAll(nullptr);
    std::stable_sort(speakers.begin(), speakers.end(), CWSpeakerCabinet::speakerSortComparator(CWSpeakerCabinet::SortOrder::Menus));

    QList<QAction *> items;
    for (const auto &speaker : speakers) {
        std::unique_ptr<QAction> item = speaker->menuItemWithIcon(!inDock);
        if (!item)
            continue;
        // The parent is set before release(), so ownership passes from the unique_ptr to the
        // parent. removeItemsUpToSeparator depends on that parent to free the items at the next
        // update.
        item->setParent(parent);
        items << item.release();
    }
    if (items.isEmpty()) {
        auto *none = new QAction(QObject::tr("No Speakers Found"), parent);
        none->setEnabled(false);
        items << none;
    }
    return items;
}

// Builds a new menu at each call, with no parent and no stored pointer, so freeing it falls to the
// caller. Its speakers are a snapshot: nothing connects this menu to menuNeedsUpdate, which is why
// the items are validated here, before it is returned.
QMenu *CWAppController::applicationDockMenu()
{
    auto *menu = new QMenu;
    QAction *transmitTo = menu->addAction(QObject::tr("Transmit To:"));
    transmitTo->setEnabled(false);
    for (QAction *item : speakersMenuItemsInDock(true, menu))
        menu->addAction(item);
    menu->addSeparator();
    actionItem(menu, QObject::tr("Disconnect All Speakers"), "disconnectAllSpeakers", this);
    for (QAction *item : menu->actions())
        validateMenuItem(item);
    return menu;
}

QMenu *CWAppController::applicationMenu() const
{
    return mApplicationMenu;
}

// Lists the menu bar's menus in display order, the application menu first. Menus that are not set
// are skipped, so the list is empty before buildMenus has run.
QList<QMenu *> CWAppController::mainMenus() const
{
    QList<QMenu *> menus;
    for (QMenu *menu : {mApplicationMenu.data(), mSpeakersMenu})
        if (menu)
            menus << menu;
    return menus;
}

// menuNeedsUpdate recognises a menu by comparing it with these pointers. A menu not given here
// still has its items validated, but its contents are never rebuilt.
void CWAppController::setMenus(QMenu *speakersMenu, QMenu *statusItemMenu, QMenu *selectSourceMenu,
                               QAction *audioSourceMenuItem)
{
    mSpeakersMenu = speakersMenu;
    mStatusItemMenu = statusItemMenu;
    mSelectSourceMenu = selectSourceMenu;
    mAudioSourceMenuItem = audioSourceMenuItem;
}

// Brings one menu up to date, just before it opens (aboutToShow) or, for the speakers menu, also
// from the timer of followSpeakers. The dynamic section is replaced first and validation comes
// last, so that it sees the final items. Main thread only.
void CWAppController::menuNeedsUpdate(QMenu *menu)
{
    CWAssertMainThread();
    if (!menu)
        return;
    if (menu == mSpeakersMenu) {
        // Index 0 holds the "Speaker Window" item made by buildMenus. The speakers fill the places
        // from 1 up to the separator after it.
        removeItemsUpToSeparator(menu, 1);
        const QList<QAction *> items = speakersMenuItemsInDock(false, menu);
        insertItems(menu, 1, items);
        unsigned shortcut = 1;
        for (QAction *item : items) {
            // Numbers go to the first nine items that carry a speaker, and an item without one
            // uses up no number. With eleven speakers, the first nine get Ctrl+1 to Ctrl+9 and the
            // last two get an empty shortcut.
            if (shortcut <= 9 && hasActionAndTarget(item)) {
                item->setShortcut(QKeySequence(QStringLiteral("Ctrl+%1").arg(shortcut)));
                ++shortcut;
            } else {
                item->setShortcut(QKeySequence());
            }
        }
    } else if (menu == mStatusItemMenu) {
        if (mAudioSourceMenuItem) {
            // Without an audio board or a target, the item loses its icon and its title falls back
            // to "(Unknown)".
            const auto target = mAudioBoard ? mAudioBoard->sourceTarget() : nullptr;
            mAudioSourceMenuItem->setIcon(target ? QIcon(QPixmap::fromImage(target->smallIcon())) : QIcon());
            mAudioSourceMenuItem->setText(titleForTarget(target.get()));
        }
        const QList<QAction *> items = menu->actions();
        const auto transmitTo = std::find_if(items.begin(), items.end(), [](QAction *a) { return a->text() == kTransmitTo; });
        if (transmitTo != items.end()) {
            // As buildMenus lays the menu out, the source item is at 0, a separator at 1 and the
            // header at 2, so the speakers start at 3 and end before the next separator.
            const int position = int(transmitTo - items.begin()) + 1;
            removeItemsUpToSeparator(menu, position);
            insertItems(menu, position, speakersMenuItemsInDock(false, menu));
        }
    } else if (menu == mSelectSourceMenu) {
        updateSourceMenu(menu);
    }
    for (QAction *item : menu->actions())
        validateMenuItem(item);
}

// Describes the current target as a selection and has m_sourceMenu fill `menu` from it;
// `excluding` is passed on unchanged. The selection is set before the update, so that the update
// works from the present target. With no target, the selection stays default-constructed.
void CWAppController::updateSourceMenu(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding)
{
    CWAssertMainThread();
    if (!m_sourceMenu)
        return; // before launch there is nothing to choose from
    LMKAudioSourceMenuSelection selection;
    if (const auto target = mAudioBoard ? mAudioBoard->sourceTarget() : nullptr) {
        selection.application = target->applicationReference();
        selection.systemAudio = target->isSystemAudioTarget();
        if (const auto device = target->audioDevice())
            selection.deviceUID = device->deviceUID();
    }
    m_sourceMenu->setSelection(std::move(selection));
    m_sourceMenu->updateAppSelectorMenu(menu, m_sourceMenuOptions, excluding);
}

// Sets the enabled state, and for toggles the check mark, of an item named in kActions, and
// returns whether it is enabled. Items under other names are not touched; a null item or a
// separator gives false.
bool CWAppController::validateMenuItem(QAction *item)
{
    if (!item || item->isSeparator())
        return false;
    const QString action = item->objectName();
    bool known = false;
    for (const ActionEntry &entry : kActions)
        known = known || action == QLatin1String(entry.name);
    if (!known)
        return item->isEnabled(); // speaker and source items keep what their maker gave them
    // The lock comes before the per-action rules and overrides them all. Check marks keep their
    // last state meanwhile.
    if (isUserInterfaceLocked()) {
        item->setEnabled(false);
        return false;
    }
    const auto cabinet = speakerCabinet();
    // True only with a cabinet present, which lets the mute case below use `cabinet` after testing
    // hasSpeakers alone.
    const bool hasSpeakers = cabinet && !cabinet->allSpeakers().isEmpty();
    bool enabled = true;
    // A window that is not there would make its item a click that does nothing.
    static const QStringList windowActions{QStringLiteral("toggleEffectsWindow"), QStringLiteral("showSpeakerOptions"),
                                           QStringLiteral("showPrefs"), QStringLiteral("showTourWindow"),
                                           QStringLiteral("showAbout")};
    if (windowActions.contains(action))
        enabled = mWindows->offersWindow(action);
    if (action == QLatin1String("toggleMainWindow")) {
        // An unknown visibility leaves the item as it was, rather than showing it unchecked as if
        // the window were hidden.
        if (const auto visible = mWindows->isSpeakerWindowVisible()) {
            item->setCheckable(true);
            item->setChecked(*visible);
        }
    } else if (action == QLatin1String("toggleEffectsWindow")) {
        item->setCheckable(true);
        item->setChecked(mWindows->hasEffectsWindow() && mWindows->isEffectsWindowVisible());
    } else if (action == QLatin1String("disconnectAllSpeakers")) {
        enabled = cabinet && cabinet->hasConnectedSpeakers();
    } else if (action == QLatin1String("toggleLinkSystemVolume")) {
        enabled = cabinet && cabinet->canLinkVolumeToSystem();
        item->setCheckable(true);
        item->setChecked(cabinet && cabinet->linksVolumeToSystem());
    } else if (action == QLatin1String("speakerVolumeUp") || action == QLatin1String("speakerVolumeDown")) {
        enabled = hasSpeakers;
    } else if (action == QLatin1String("speakerVolumeMute")) {
        enabled = hasSpeakers;
        item->setCheckable(true);
        item->setChecked(hasSpeakers && cabinet->volumeIsMuted());
    }
    // Names with no case above, such as showZizarid or showHelp, arrive here with `enabled` still
    // true.
    item->setEnabled(enabled);
    return enabled;
}

// Creates the four menus once, with their fixed items and the separators that bound the dynamic
// sections. No speaker items are made here: they come with the first aboutToShow, or with the
// first rebuild after a speaker notification.
void CWAppController::buildMenus(QObject *owner)
{
    Q_UNUSED(owner);
    auto *status = new QMenu;
    auto *source = new QMenu(QObject::tr("Select Source"), status);
    QAction *sourceItem = status->addMenu(source);
    sourceItem->setText(titleForTarget(nullptr));
    status->addSeparator();
    // The separator that follows the header ends the speaker section. Without it,
    // removeItemsUpToSeparator would go on to delete "Show Zizarid" and the items after it at the
    // first update.
    status->addAction(kTransmitTo)->setEnabled(false);
    status->addSeparator();
    actionItem(status, QObject::tr("Show Zizarid"), "showZizarid", this);
    actionItem(status, QObject::tr("Effects"), "toggleEffectsWindow", this);
    actionItem(status, QObject::tr("Speaker Options…"), "showSpeakerOptions", this);
    status->addSeparator();
    actionItem(status, QObject::tr("Link Volume to System"), "toggleLinkSystemVolume", this);
    actionItem(status, QObject::tr("Volume Up"), "speakerVolumeUp", this);
    actionItem(status, QObject::tr("Volume Down"), "speakerVolumeDown", this);
    actionItem(status, QObject::tr("Mute"), "speakerVolumeMute", this);
    actionItem(status, QObject::tr("Disconnect All Speakers"), "disconnectAllSpeakers", this);
    status->addSeparator();
    actionItem(status, QObject::tr("Preferences…"), "showPrefs", this);
    actionItem(status, QObject::tr("Tour"), "showTourWindow", this);
    actionItem(status, QObject::tr("About Zizarid"), "showAbout", this);
    addQuitItem(status, this);

    // The speaker window's menu bar: the application's own menu, then the speakers.
    auto *application = new QMenu(QObject::tr("Zizarid"));
    actionItem(application, QObject::tr("About Zizarid"), "showAbout", this);
    application->addSeparator();
    actionItem(application, QObject::tr("Settings…"), "showPrefs", this);
    application->addSeparator();
    addQuitItem(application, this);
    mApplicationMenu = application;

    auto *speakers = new QMenu(QObject::tr("Speakers"));
    // This item must stay first and be followed directly by a separator, because menuNeedsUpdate
    // replaces everything between index 1 and the first separator.
    actionItem(speakers, QObject::tr("Speaker Window"), "toggleMainWindow", this);
    speakers->addSeparator();
    actionItem(speakers, QObject::tr("Disconnect All Speakers"), "disconnectAllSpeakers", this);
    actionItem(speakers, QObject::tr("Volume Up"), "speakerVolumeUp", this)->setShortcut(QKeySequence(QStringLiteral("Ctrl+Up")));
    actionItem(speakers, QObject::tr("Volume Down"), "speakerVolumeDown", this)->setShortcut(QKeySequence(QStringLiteral("Ctrl+Down")));
    actionItem(speakers, QObject::tr("Mute"), "speakerVolumeMute", this);
    speakers->addSeparator();
    actionItem(speakers, QObject::tr("Speaker Options…"), "showSpeakerOptions", this);
    followSpeakers(speakers, this, m_alive);

    for (QMenu *menu : {status, source, application, speakers})
        QObject::connect(menu, &QMenu::aboutToShow, menu, [this, menu] { menuNeedsUpdate(menu); });
    // Registers the menus before the status item gets its own, so that menuNeedsUpdate already
    // recognises it when it can first be opened.
    setMenus(speakers, status, source, sourceItem);
    if (mStatusItemController)
        mStatusItemController->setStatusItemMenu(status);
}

// ---- Actions ----

void CWAppController::prepareForMenuItemAction(QObject *sender)
{
    // A window opened from the tray's menu comes to the front, over the other applications.
    if (mStatusItemController)
        mStatusItemController->prepareForMenuItemAction(sender);
}

void CWAppController::showZizarid(QObject *sender)
{
    if (mStatusItemController) {
        mStatusItemController->prepareForMenuItemAction(sender);
        mStatusItemController->animateWindowIfNecessary(mWindows->speakerWindow());
    }
    mWindows->showSpeakerWindow();
}

void CWAppController::toggleMainWindow(QObject *)
{
    // An unknown visibility counts as hidden, so the action then tries to show the window.
    if (mWindows->isSpeakerWindowVisible().value_or(false))
        mWindows->hideSpeakerWindow();
    else
        mWindows->showSpeakerWindow();
}

void CWAppController::toggleEffectsWindow(QObject *)
{
    // The first use loads the window; later ones switch between closing and showing it.
    // hasEffectsWindow is asked first because visibility means nothing without a window.
    if (!mWindows->hasEffectsWindow())
        loadEffectsWindow();
    else if (mWindows->isEffectsWindowVisible())
        mWindows->closeEffectsWindow();
    else
        mWindows->showEffectsWindow();
}

void CWAppController::showSpeakerOptions(QObject *sender)
{
    prepareForMenuItemAction(sender);
    mWindows->showSpeakerOptions();
}

void CWAppController::showPermissionsWindow(QObject *)
{
    mWindows->showPermissionsWindow(1);
}

void CWAppController::disconnectAllSpeakers(QObject *)
{
    if (auto cabinet = speakerCabinet())
        cabinet->disconnectAllSpeakers();
}

void CWAppController::toggleLinkSystemVolume(QObject *)
{
    if (auto cabinet = speakerCabinet())
        cabinet->setLinksVolumeToSystem(!cabinet->linksVolumeToSystem());
}

void CWAppController::speakerVolumeUp(QObject *)
{
    if (auto cabinet = speakerCabinet())
        cabinet->volumeUp();
}

void CWAppController::speakerVolumeDown(QObject *)
{
    if (auto cabinet = speakerCabinet())
        cabinet->volumeDown();
}

void CWAppController::speakerVolumeMute(QObject *)
{
    if (auto cabinet = speakerCabinet())
        cabinet->volumeMute();
}

void CWAppController::showTourWindow(QObject *)
{
    if (!mWindows->hasTourWindow())
        setupDizevozov();
    // Asked again because the setup above may not have produced a window; in that case the action
    // ends without starting a tour.
    if (mWindows->hasTourWindow())
        mWindows->beginTour({});
}

void CWAppController::showAbout(QObject *sender)
{
    prepareForMenuItemAction(sender);
    mWindows->showAbout();
}

void CWAppController::showPrefs(QObject *sender)
{
    prepareForMenuItemAction(sender);
    mWindows->showPreferences();
}

void CWAppController::showHelp(QObject *sender)
{
    prepareForMenuItemAction(sender);
    mWindows->showHelp();
}

void CWAppController::showApplicationSupport(QObject *sender)
{
    prepareForMenuItemAction(sender);
    mWindows->showApplicationSupport();
}

void CWAppController::checkForUpdate(QObject *sender)
{
    prepareForMenuItemAction(sender);
    mWindows->checkForUpdate();
}

// ---- Source choices ----

QString CWAppController::titleForTarget(const CWAudioTarget *target)
{
    // The target's own description wins whenever it is not empty. Failing that, an application
    // target with no application chosen asks for a choice, and everything else, null included,
    // reads "(Unknown)".
    if (target && !target->humanReadableDescription().isEmpty())
        return target->humanReadableDescription();
    if (target && target->isApplicationTarget() && !target->applicationReference())
        return QObject::tr("<Select a source>");
    return QObject::tr("(Unknown)");
}

// The common end of all the source choices: it updates the speaker window's title, then hands the
// target to the audio board. A null target is ignored and the current source stays.
void CWAppController::setAudioTarget(std::shared_ptr<CWAudioTarget> target)
{
    if (!target)
        return;
    // Must come before the move below, which leaves `target` empty. Without a board, this title is
    // the only thing that changes.
    mWindows->setAudioSourceTitle(titleForTarget(target.get()), QIcon(QPixmap::fromImage(target->iconForSize(QSize(32, 32)))));
    if (mAudioBoard)
        mAudioBoard->setSourceTarget(std::move(target));
}

void CWAppController::sourceMenuDidSelectApplication(const QString &path)
{
    setAudioTarget(CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(path)));
}

void CWAppController::sourceMenuDidSelectSpecialApplication(std::shared_ptr<FNApplicationReference> application,
                                                             const QString &customName, const QIcon &customIcon)
{
    auto target = CWAudioTarget::applicationReferenceTarget(std::move(application));
    // An empty name or a null icon means there is no override, and the target keeps what it shows
    // by itself.
    if (!customName.isEmpty())
        target->setOverrideName(customName);
    if (!customIcon.isNull())
        target->setOverrideIcon(customIcon);
    setAudioTarget(target);
}

void CWAppController::sourceMenuDidSelectSystemAudio()
{
    setAudioTarget(CWAudioTarget::systemAudioTarget());
}

void CWAppController::sourceMenuDidSelectAudioDevice(std::shared_ptr<LMKAudioDevice> device)
{
    if (device)
        setAudioTarget(CWAudioTarget::audioDeviceTarget(std::move(device)));
}

void CWAppController::sourceMenuDidUpdateRecents(const QVariantList &list)
{
    CWPreferences::sharedPrefs().setAutosaveApplications(list);
}

void CWAppController::sourceMenuWillLoadRecents(QVariantList &list)
{
    // With nothing stored, `list` is left as the caller passed it. It is otherwise replaced, not
    // extended, by the filtered stored entries.
    const auto stored = CWPreferences::sharedPrefs().autosaveApplications();
    if (stored && !stored->isEmpty())
        list = LMKRecentAppsFilteringUpdatedSpecialApps(*stored);
}

void CWAppController::audioSourceDidChangeTarget()
{
    const auto target = mAudioBoard ? mAudioBoard->sourceTarget() : nullptr;
    // Only an application target that has its application reference enters the recents; system
    // audio and audio devices leave the list as it is.
    if (m_sourceMenu && target && target->isApplicationTarget())
        if (const auto application = target->applicationReference())
            m_sourceMenu->addRecentApplication(*application);
}
