#pragma once
/// The source menu: fills a menu with what can be captured, in the sections the options name and
/// their order (the applications running now, the recent ones, the whole system output, the
/// special sources, the audio input devices), sections named as submenus in submenus of their
/// own; ticks what is captured now; and keeps the list of recent applications, which its delegate
/// stores. What the user chooses goes to the delegate. Main thread.
///
/// Recent applications: an application that becomes the source goes to the front, once, and the
/// list keeps the last LMKAudioSourceMenu::kMaximumRecents. An entry is the application's path
/// (its desktop entry's file where it has one), or for a special source a dictionary
/// {LMKAppSelectorSpecialNameKey: its name}; entries whose application is gone are dropped when
/// the list next changes.

#include "deriviru/LMKAudioSourceMenuDelegate.h"

#include <QIcon>
#include <QList>
#include <QSize>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class FNApplicationReference;
class QMenu;

/// Options: the sections in order (a list of section names), and those shown as submenus.
inline const QString LMKAudioSourceMenuSectionsKey = QStringLiteral("sections");
inline const QString LMKAudioSourceMenuSubmenusKey = QStringLiteral("submenus");
/// The sections.
inline const QString LMKAudioSourceMenuSectionRunning = QStringLiteral("Running");
inline const QString LMKAudioSourceMenuSectionRecents = QStringLiteral("Recents");
inline const QString LMKAudioSourceMenuSectionSystemAudio = QStringLiteral("System Audio");
inline const QString LMKAudioSourceMenuSectionSpecial = QStringLiteral("Special");
inline const QString LMKAudioSourceMenuSectionAudioDevices = QStringLiteral("Audio Devices");

/// Recents entries that are dictionaries: a special source by its name, or an application by its
/// path (the form older lists hold).
inline const QString LMKAppSelectorSpecialNameKey = QStringLiteral("LMKAppSelectorSpecialName");
inline const QString LMKAppSelectorSpecialPathKey = QStringLiteral("LMKAppSelectorSpecialPath");

/// What is captured now, for the tick: an application (or special source), the system output,
/// an input device by its unique id, or nothing.
struct LMKAudioSourceMenuSelection {
    std::shared_ptr<FNApplicationReference> application;
    bool systemAudio = false;
    QString deviceUID;
};

class LMKAudioSourceMenu
{
public:
    static constexpr int kMaximumRecents = 10;

    /// The delegate is not owned and must outlive the menu.
    explicit LMKAudioSourceMenu(LMKAudioSourceMenuDelegate *delegate);
    ~LMKAudioSourceMenu();
    LMKAudioSourceMenu(const LMKAudioSourceMenu &) = delete;
    LMKAudioSourceMenu &operator=(const LMKAudioSourceMenu &) = delete;

    /// Empties `menu` and fills it from the options, leaving out the applications (and special
    /// sources) given.
    void updateAppSelectorMenu(QMenu *menu, const QVariantMap &options,
                               const QList<std::shared_ptr<FNApplicationReference>> &excludingAppRefs = {});

    void setSelection(LMKAudioSourceMenuSelection selection) { m_selection = std::move(selection); }
    const LMKAudioSourceMenuSelection &selection() const { return m_selection; }

    /// The application became the source: it goes to the front of the recents, which the
    /// delegate then stores.
    void addRecentApplication(const FNApplicationReference &application);
    /// The recents as the delegate keeps them.
    QVariantList recentApplications();

    /// The name the whole system output goes by, here and wherever it is the source.
    static QString systemAudioName();
    static QIcon systemAudioIcon();
    /// The icon of the special source of that name; a null icon for any other name.
    static QIcon iconForSpecialApp(const QString &name, const QSize &size);
    /// The icon of an audio input device.
    static QIcon deviceIconOfSize(const QSize &size);
    /// An application's icon: its desktop entry's, else a generic program's.
    static QIcon iconForApplication(const FNApplicationReference &application);

private:
    void addApplicationItem(QMenu *menu, const std::shared_ptr<FNApplicationReference> &application);
    void addRunning(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding);
    void addRecents(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding);
    void addSystemAudio(QMenu *menu);
    void addSpecial(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding);
    void addAudioDevices(QMenu *menu);
    bool isSelected(const FNApplicationReference &application) const;

    LMKAudioSourceMenuDelegate *m_delegate;
    LMKAudioSourceMenuSelection m_selection;
    QVariantList m_recents;
    // Items of a menu that outlives this object find it gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

/// The recents list as stored, fit to show: special sources under their present names (those
/// that are no longer known dropped), entries of other kinds dropped, each entry once.
QVariantList LMKRecentAppsFilteringUpdatedSpecialApps(const QVariantList &list);
