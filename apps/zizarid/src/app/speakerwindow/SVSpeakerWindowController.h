#pragma once
/// The sending application's main window: the title, the source pop-up, the effects button and
/// the output level meter, then a scrolling list with one row per speaker: the computer's own
/// output first, then the "GROUPS" section, then the "SPEAKERS" section, each headed only while it
/// has rows and sorted by name. The window grows with its list (its top edge stays where it is)
/// up to the screen's visible height, and scrolls beyond. A file dropped on it selects the source.
///
/// The application controller makes one at launch; it lives until quit. Main thread only.

#include "foundation/NotificationCenter.h"

#include <QIcon>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

class CWAudioSource;
class CWPreferences;
class CWSpeaker;
class CWSpeakerCabinet;
class QLabel;
class QMainWindow;
class QMenu;
class QWidget;
class SVAudioSourceView;
class SVImageButton;
class SVMetersView;
class SVScrollView;
class SVSpeakerHeaderViewController;
class SVSpeakerViewController;
class SVSpeakerWindow;

class SVSpeakerWindowController
{
public:
    /// The frame as the toolkit records it at quit, with the origin it was saved at, under this
    /// key of the preferences' defaults.
    static inline const QString kFrameKey = QStringLiteral("mainWindowFrame");
    /// What the window shows; what is left empty is the application controller's.
    struct Environment {
        std::shared_ptr<CWSpeakerCabinet> cabinet;
        CWAudioSource *audioSource = nullptr;
        CWPreferences *preferences = nullptr; ///< else the shared preferences
    };

    explicit SVSpeakerWindowController(Environment environment);
    ~SVSpeakerWindowController();
    SVSpeakerWindowController(const SVSpeakerWindowController &) = delete;
    SVSpeakerWindowController &operator=(const SVSpeakerWindowController &) = delete;

    QMainWindow *window() const;

    /// The application's menus in the window's menu bar, in this order (the caller keeps them).
    void setMenus(const QList<QMenu *> &menus);
    /// Keeps the window off the desktop's taskbar, while the application lives in the tray alone.
    void setSkipsTaskbar(bool skips);
    bool skipsTaskbar() const;

    /// Shows the window, remembers that it is shown, follows the effects patch and feeds the meter
    /// while the source runs.
    void showWindow();
    /// The window closed: the meter stops and the window is remembered as hidden.
    void windowWillClose();
    /// The window moved to another screen: the rows are laid out again against its height.
    void windowDidChangeScreen();
    /// The application ends: stops observing and stores the window's top-left point.
    void applicationWillTerminate();

    CWAudioSource *audioSource() const { return m_environment.audioSource; }
    void audioSourceChangedStatus();
    void audioSourceChangedTarget();
    /// The effects button shows "on" unless the patch is at rest.
    void effectsWindowControllerDidChangePatch();
    void toggleEffects();
    void setAudioSourceTitle(const QString &title, const QIcon &icon);

    // The rows.
    void loadCurrentSpeakers();
    void addSpeaker(const std::shared_ptr<CWSpeaker> &speaker, bool linksVolumeToSystem);
    void didAddSpeaker(const std::shared_ptr<CWSpeaker> &speaker);
    void willRemoveSpeaker(const std::shared_ptr<CWSpeaker> &speaker);
    void didChangeLinksVolume();
    void speakerDidChangeName();
    void sortSpeakersByName();
    void layoutSpeakerViews();

    // What the window holds, for those that look at it.
    SVSpeakerViewController *computerSpeakerViewController() const { return _computerSpeakerViewController.get(); }
    const std::vector<std::unique_ptr<SVSpeakerViewController>> &groupViewControllers() const { return _groupViewControllers; }
    const std::vector<std::unique_ptr<SVSpeakerViewController>> &speakersViewControllers() const { return _speakersViewControllers; }
    SVSpeakerHeaderViewController *groupHeaderController() const { return _groupHeaderController.get(); }
    SVSpeakerHeaderViewController *speakersHeaderController() const { return _speakersHeaderController.get(); }
    /// The document view of the list: rows and headers are its children while shown.
    QWidget *speakerWindowFlippedView() const;
    SVScrollView *scrollView() const;
    SVMetersView *metersView() const;
    SVImageButton *effectsButton() const;
    SVAudioSourceView *audioSourceView() const;
    QLabel *windowTitle() const;

private:
    void windowDidLoad();
    /// Opens the window where it was at the last quit, else at the stored origin.
    void placeWindow();
    int layoutSpeakerView(QWidget *view, int y);
    /// The height the menu bar takes at the window's top (none where the desktop shows the menus).
    int menuBarHeight() const;
    CWPreferences &preferences() const;
    void setMeters(bool running);

    Environment m_environment;
    // The window's widgets are children of the window; the rows and headers are owned here and
    // are children of the document view only while they are shown.
    std::unique_ptr<SVSpeakerWindow> m_window;
    QLabel *_windowTitle = nullptr;
    SVScrollView *_scrollView = nullptr;
    SVMetersView *_metersView = nullptr;
    SVImageButton *_effectsButton = nullptr;
    SVAudioSourceView *_audioSourceView = nullptr;
    QWidget *_speakerWindowFlippedView = nullptr;
    std::unique_ptr<SVSpeakerViewController> _computerSpeakerViewController;
    std::unique_ptr<SVSpeakerHeaderViewController> _groupHeaderController;
    std::unique_ptr<SVSpeakerHeaderViewController> _speakersHeaderController;
    std::vector<std::unique_ptr<SVSpeakerViewController>> _groupViewControllers;
    std::vector<std::unique_ptr<SVSpeakerViewController>> _speakersViewControllers;
    NotificationObserver m_sourceObserver;
    NotificationObserver m_cabinetObserver;
    NotificationObserver m_nameObserver;
    NotificationObserver m_patchObserver;
    NotificationObserver m_terminateObserver;
};
