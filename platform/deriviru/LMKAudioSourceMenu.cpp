/*
 * Fills a menu with audio sources, section by section in the order the options list them, and
 * reports the chosen item to a delegate. A fill discards the submenus and items of the one before
 * and reads applications, recents and devices anew, so ticks and entries show the state at that
 * moment. The items' handlers hold a weak reference to m_alive and a copy of the delegate pointer
 * instead of the menu object, and skip the delegate once that reference has expired. The recents
 * list goes through the delegate at each read, and is cleaned of stale and duplicate entries when
 * an application is added.
 */
#include "deriviru/LMKAudioSourceMenu.h"

#include "deriviru/LMKApplicationCatalog.h"
#include "deriviru/LMKSpecialApps.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNSystem.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMenu>

namespace {

// Marks the submenus made by a fill, so that the next fill deletes these and leaves alone other
// menus parented to the same menu.
const char *const kSubmenuProperty = "lmkSourceSubmenu";

QString tr(const char *text)
{
    // The first argument is the translation context, which translation files must use for these
    // texts; a text without a translation comes back as it is.
    return QCoreApplication::translate("LMKAudioSourceMenu", text);
}

/// The heading a section is shown under; none for the system output, which is one item.
QString sectionTitle(const QString &section)
{
    if (section == LMKAudioSourceMenuSectionRunning)
        return tr("Running Applications");
    if (section == LMKAudioSourceMenuSectionRecents)
        return tr("Recent Applications");
    if (section == LMKAudioSourceMenuSectionSpecial)
        return tr("Special Sources");
    if (section == LMKAudioSourceMenuSectionAudioDevices)
        return tr("Audio Devices");
    // A section name not known here also gets an empty title, and since nothing is added for it,
    // it leaves no trace when shown inline.
    return QString();
}

bool isExcluded(const FNApplicationReference &application, const QList<std::shared_ptr<FNApplicationReference>> &excluding)
{
    for (const auto &other : excluding)
        if (other && LMKApplicationCatalog::isSameApplication(application, *other))
            return true;
    return false;
}

/// The application a recents entry names; null when it is gone or the entry names none.
std::shared_ptr<FNApplicationReference> applicationOfRecentsEntry(const QVariant &entry)
{
    // A plain string is a path. A map is looked up by its special name if it has that key, even
    // when it holds a path too, and otherwise by its path. Values of other types name no
    // application.
    if (entry.typeId() == QMetaType::QString)
        return LMKApplicationCatalog::shared().applicationWithPath(entry.toString());
    if (entry.typeId() != QMetaType::QVariantMap)
        return nullptr;
    const QVariantMap map = entry.toMap();
    if (map.contains(LMKAppSelectorSpecialNameKey))
        return LMKApplicationReferenceForSpecialApp(map.value(LMKAppSelectorSpecialNameKey).toString());
    return LMKApplicationCatalog::shared().applicationWithPath(map.value(LMKAppSelectorSpecialPathKey).toString());
}

/// The entry as it is kept from now on: a program that has a desktop entry by that entry's file;
/// invalid when its application is gone.
QVariant currentRecentsEntry(const QVariant &entry)
{
    const auto application = applicationOfRecentsEntry(entry);
    if (!application)
        return {};
    // Only plain paths are rewritten; maps pass through unchanged. Two paths that lead to the same
    // listed file thus become equal, and the duplicate check in addRecentApplication can drop the
    // second.
    if (entry.typeId() == QMetaType::QString)
        return LMKApplicationCatalog::shared().listedPath(*application);
    return entry;
}

} // namespace

LMKAudioSourceMenu::LMKAudioSourceMenu(LMKAudioSourceMenuDelegate *delegate) : m_delegate(delegate) {}

LMKAudioSourceMenu::~LMKAudioSourceMenu()
{
    *m_alive = false;
}

void LMKAudioSourceMenu::updateAppSelectorMenu(QMenu *menu, const QVariantMap &options,
                                               const QList<std::shared_ptr<FNApplicationReference>> &excludingAppRefs)
{
    if (!menu)
        return;
    // The submenus of the last fill go with their items (clear() leaves a submenu alive).
    for (QMenu *old : menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly))
        if (old->property(kSubmenuProperty).toBool()) {
            // deleteLater() waits for the event loop, so a second fill before then would still
            // find this submenu among the children; without its mark it is not picked again.
            old->setProperty(kSubmenuProperty, false);
            old->deleteLater();
        }
    menu->clear();

    const QStringList sections = options.value(LMKAudioSourceMenuSectionsKey).toStringList();
    const QStringList submenus = options.value(LMKAudioSourceMenuSubmenusKey).toStringList();
    for (const QString &section : sections) {
        const bool asSubmenu = submenus.contains(section);
        const QString title = sectionTitle(section);
        QMenu *target = menu;
        if (asSubmenu) {
            // Parenting the submenu to the menu is what lets the next fill find it as a direct
            // child. It does not show up in the menu until addMenu() is called below.
            target = new QMenu(title, menu);
            target->setProperty(kSubmenuProperty, true);
            target->setObjectName(QStringLiteral("sourceSection") + QString(section).remove(QLatin1Char(' ')));
        }
        // The count taken before the section is filled is the index of its first item. With 3
        // actions present and a section adding 2, items.at(3) is the first new one and the heading
        // goes in front of it. Inserting it afterwards means an inline section that adds nothing
        // gets no heading.
        const qsizetype before = menu->actions().size();
        if (section == LMKAudioSourceMenuSectionRunning)
            addRunning(target, excludingAppRefs);
        else if (section == LMKAudioSourceMenuSectionRecents)
            addRecents(target, excludingAppRefs);
        else if (section == LMKAudioSourceMenuSectionSystemAudio)
            addSystemAudio(target);
        else if (section == LMKAudioSourceMenuSectionSpecial)
            addSpecial(target, excludingAppRefs);
        else if (section == LMKAudioSourceMenuSectionAudioDevices)
            addAudioDevices(target);
        if (asSubmenu) {
            // An empty submenu stays, greyed: it says there is nothing of its kind now.
            menu->addMenu(target)->setEnabled(!target->isEmpty());
        }
        const QList<QAction *> items = menu->actions();
        if (items.size() == before)
            continue;
        // A heading (or a plain line) sets the section apart from what comes before it.
        QAction *first = items.at(before);
        // An inline section with a title gets its heading even at the top of the menu. A submenu
        // already shows its title, and the system output has none, so these get a plain line, and
        // only when something stands before them.
        if (!asSubmenu && !title.isEmpty()) {
            auto *heading = new QAction(title, menu);
            heading->setSeparator(true);
            menu->insertAction(first, heading);
        } else if (before > 0) {
            auto *line = new QAction(menu);
            line->setSeparator(true);
            menu->insertAction(first, line);
        }
    }
}

void LMKAudioSourceMenu::addApplicationItem(QMenu *menu, const std::shared_ptr<FNApplicationReference> &application)
{
    const bool special = LMKIsSpecialApplicationReference(*application);
    const QString name = application->displayName();
    const QIcon icon = special ? iconForSpecialApp(name, FNSmallIconSize) : iconForApplication(*application);
    QAction *item = menu->addAction(icon, name);
    item->setCheckable(true);
    // Qt toggles a checkable item by itself when it is clicked, so the tick can differ from
    // m_selection until the next fill sets it again.
    item->setChecked(isSelected(*application));
    item->setData(application->path());
    const std::weak_ptr<bool> alive = m_alive;
    LMKAudioSourceMenuDelegate *delegate = m_delegate;
    // The two kinds are reported differently: a special application is handed over as a reference
    // with its name and icon, an ordinary one by the path it had when the menu was filled.
    if (special) {
        QObject::connect(item, &QAction::triggered, item, [alive, delegate, application, name, icon] {
            if (alive.lock() && delegate)
                delegate->sourceMenuDidSelectSpecialApplication(application, name, icon);
        });
    } else {
        const QString path = application->path();
        QObject::connect(item, &QAction::triggered, item, [alive, delegate, path] {
            if (alive.lock() && delegate)
                delegate->sourceMenuDidSelectApplication(path);
        });
    }
}

void LMKAudioSourceMenu::addRunning(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding)
{
    bool wasPlaying = false;
    for (const LMKRunningApplication &running : LMKApplicationCatalog::shared().runningApplications()) {
        // Excluded applications are skipped before wasPlaying is updated, so if all those playing
        // are excluded, no line is left at the top. The line appears at each step from playing to
        // not playing, so a single line relies on the catalog listing the playing ones first:
        // playing, playing, idle, idle gives one line, after the second.
        if (isExcluded(*running.application, excluding))
            continue;
        // Those playing, then a line, then the others that run.
        if (wasPlaying && !running.playing)
            menu->addSeparator();
        wasPlaying = running.playing;
        addApplicationItem(menu, running.application);
    }
}

void LMKAudioSourceMenu::addRecents(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding)
{
    for (const QVariant &entry : recentApplications()) {
        const auto application = applicationOfRecentsEntry(entry);
        // An entry whose application is gone is merely not shown; it stays in the list until
        // addRecentApplication next rebuilds it.
        if (application && !isExcluded(*application, excluding))
            addApplicationItem(menu, application);
    }
}

void LMKAudioSourceMenu::addSystemAudio(QMenu *menu)
{
    QAction *item = menu->addAction(systemAudioIcon(), systemAudioName());
    item->setObjectName(QStringLiteral("sourceSystemAudio"));
    item->setCheckable(true);
    item->setChecked(m_selection.systemAudio);
    const std::weak_ptr<bool> alive = m_alive;
    LMKAudioSourceMenuDelegate *delegate = m_delegate;
    QObject::connect(item, &QAction::triggered, item, [alive, delegate] {
        if (alive.lock() && delegate)
            delegate->sourceMenuDidSelectSystemAudio();
    });
}

void LMKAudioSourceMenu::addSpecial(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding)
{
    for (const auto &special : LMKSpecialApplicationReferences())
        if (!isExcluded(*special, excluding))
            addApplicationItem(menu, special);
}

void LMKAudioSourceMenu::addAudioDevices(QMenu *menu)
{
    const QIcon icon = deviceIconOfSize(FNSmallIconSize);
    const std::weak_ptr<bool> alive = m_alive;
    LMKAudioSourceMenuDelegate *delegate = m_delegate;
    for (const auto &device : LMKAudioDeviceCenter::sharedCenter().connectedInputDevices()) {
        QAction *item = menu->addAction(icon, device->deviceName());
        item->setCheckable(true);
        // Without the check for an empty selection, a device with an empty UID would be ticked
        // when no device is selected.
        item->setChecked(!m_selection.deviceUID.isEmpty() && device->deviceUID() == m_selection.deviceUID);
        item->setData(device->deviceUID());
        // The handler keeps the device listed at fill time, so the delegate may be given one that
        // has been disconnected since.
        QObject::connect(item, &QAction::triggered, item, [alive, delegate, device] {
            if (alive.lock() && delegate)
                delegate->sourceMenuDidSelectAudioDevice(device);
        });
    }
}

bool LMKAudioSourceMenu::isSelected(const FNApplicationReference &application) const
{
    return m_selection.application && LMKApplicationCatalog::isSameApplication(*m_selection.application, application);
}

QVariantList LMKAudioSourceMenu::recentApplications()
{
    // The delegate starts from the menu's own list, and whatever it leaves there becomes the new
    // m_recents. With no delegate, or one that changes nothing, the list stays as it was.
    QVariantList list = m_recents;
    if (m_delegate)
        m_delegate->sourceMenuWillLoadRecents(list);
    m_recents = list;
    return list;
}

void LMKAudioSourceMenu::addRecentApplication(const FNApplicationReference &application)
{
    QVariant entry;
    // A special application is stored by display name, the key applicationOfRecentsEntry looks it
    // up by; any other needs a path that exists now.
    if (LMKIsSpecialApplicationReference(application))
        entry = QVariantMap{{LMKAppSelectorSpecialNameKey, application.displayName()}};
    else if (!application.path().isEmpty() && QFileInfo::exists(application.path()))
        entry = LMKApplicationCatalog::shared().listedPath(application);
    else
        return; // nothing the menu could offer again

    // The new entry goes first, and the older ones follow in their order without a repeat of it:
    // adding B to A, B, C gives B, A, C.
    QVariantList after{entry};
    for (const QVariant &old : LMKRecentAppsFilteringUpdatedSpecialApps(recentApplications())) {
        // The limit counts entries kept, the new one included, not entries looked at. Entries
        // dropped as gone or repeated therefore take no place, and once the list is full the
        // oldest fall off the end.
        if (after.size() >= kMaximumRecents)
            break;
        const QVariant kept = currentRecentsEntry(old);
        if (kept.isValid() && !after.contains(kept))
            after << kept;
    }
    // Stored even when it reads as before: what the delegate keeps may differ from what it gave
    // (a stored list it could not read leaves the menu's own in place).
    m_recents = after;
    if (m_delegate)
        m_delegate->sourceMenuDidUpdateRecents(after);
}

QString LMKAudioSourceMenu::systemAudioName()
{
    return tr("System-Wide Audio");
}

QIcon LMKAudioSourceMenu::systemAudioIcon()
{
    return QIcon::fromTheme(QStringLiteral("computer"));
}

QIcon LMKAudioSourceMenu::iconForSpecialApp(const QString &name, const QSize &size)
{
    QString themeName;
    if (name == LMKSpecialAppAllSpeechServices)
        themeName = QStringLiteral("preferences-desktop-accessibility");
    else if (name == LMKSpecialAppBackgroundSounds || name == LMKSpecialAppOldBackgroundSound)
        themeName = QStringLiteral("preferences-desktop-sound");
    // An unknown name gives a null icon, not the generic one, which is kept for known sources
    // whose icon the theme lacks.
    if (themeName.isEmpty())
        return {};
    // The theme may lack the icon; the source then shows its generic one.
    const QIcon icon = QIcon::fromTheme(themeName, QIcon::fromTheme(QStringLiteral("audio-x-generic")));
    Q_UNUSED(size) // every size the theme has is kept; the caller picks
    return icon;
}

QIcon LMKAudioSourceMenu::deviceIconOfSize(const QSize &)
{
    return QIcon::fromTheme(QStringLiteral("audio-input-microphone"));
}

QIcon LMKAudioSourceMenu::iconForApplication(const FNApplicationReference &application)
{
    const QIcon generic = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    const QString name = application.iconName();
    if (name.isEmpty())
        return generic;
    // An entry's Icon is a theme name, or a file of its own.
    if (QFileInfo(name).isAbsolute())
        return QIcon(name);
    return QIcon::fromTheme(name, generic);
}

// Keeps the order and the first of equal entries, and drops empty strings, maps naming neither a
// special application nor a path, and values of other types. Whether a path still leads to an
// application is not checked here; currentRecentsEntry does that.
QVariantList LMKRecentAppsFilteringUpdatedSpecialApps(const QVariantList &list)
{
    QVariantList filtered;
    for (const QVariant &entry : list) {
        QVariant kept;
        if (entry.typeId() == QMetaType::QString && !entry.toString().isEmpty()) {
            kept = entry;
        } else if (entry.typeId() == QMetaType::QVariantMap) {
            const QVariantMap map = entry.toMap();
            if (map.contains(LMKAppSelectorSpecialNameKey)) {
                if (auto special = LMKApplicationReferenceForSpecialApp(map.value(LMKAppSelectorSpecialNameKey).toString()))
                    kept = QVariantMap{{LMKAppSelectorSpecialNameKey, special->displayName()}};
            } else if (!map.value(LMKAppSelectorSpecialPathKey).toString().isEmpty()) {
                kept = entry;
            }
        }
        if (kept.isValid() && !filtered.contains(kept))
            filtered << kept;
    }
    return filtered;
}
