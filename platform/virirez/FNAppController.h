#pragma once
/// The base of each application's controller. One controller exists per process; the running one
/// is reachable from anywhere through `sharedController`. It drives the life of the process in
/// phases and calls the subclass at each: will-finish-launching, did-finish-launching,
/// will-begin-welcoming (which a subclass may hold up while it greets the user), did-finish-
/// welcoming, should-terminate and will-terminate. Main thread.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <memory>

class FNDebugger;

/// Posted by the controller, as its sending object, when the application is about to end: before
/// will-terminate and before the toolkit closes any window, so that what observes it still finds
/// its windows as the user left them.
inline const QString NSApplicationWillTerminateNotification = QStringLiteral("NSApplicationWillTerminateNotification");

/// The answer to should-terminate.
enum FNApplicationTerminateReply { FNTerminateCancel = 0, FNTerminateNow = 1 };

/// Button values of alerts: the first button answers 1000, the second 1001, and so on.
enum : int { FNAlertFirstButtonReturn = 1000, FNAlertSecondButtonReturn = 1001 };

/// An alert whose question the user can silence ("do not ask again"), remembered under its key.
struct FNConditionalAlert
{
    QString key;
    QString messageText;
    QString informativeText;
    QStringList buttons;
};

class FNAppController
{
public:
    FNAppController();
    virtual ~FNAppController();
    FNAppController(const FNAppController &) = delete;
    FNAppController &operator=(const FNAppController &) = delete;

    /// The application's controller; null before it is made and after it is gone.
    static FNAppController *sharedController();

    /// The application's debug channels. The base offers "Application" (start-up messages);
    /// subclasses answer this list followed by their own.
    virtual QList<std::shared_ptr<FNDebugger>> debuggers() const;
    /// Registers `debuggers()` with the debug centre (so that the stored set of active channels
    /// reaches each debugger's own switch) and lets the centre follow the channels stored in the
    /// application's own defaults. Called once the controller is complete.
    void installDebuggers();

    // ---- Phases ----
    /// Runs launch: will-finish-launching, did-finish-launching, then will-begin-welcoming, whose
    /// base implementation goes on to did-finish-welcoming. Counts the launch first; the first
    /// launch is stored as counted only once its tour was seen (see `tourWasSeen`) or welcoming
    /// goes on, so that a first launch that ends before it could show its tour shows it next time.
    void launch();
    virtual void applicationWillFinishLaunching();
    virtual void applicationDidFinishLaunching();
    /// The base goes straight on to did-finish-welcoming; a subclass calls it when it is done.
    virtual void applicationWillBeginWelcoming();
    virtual void applicationDidFinishWelcoming();
    virtual FNApplicationTerminateReply applicationShouldTerminate();
    /// The base writes the application's defaults.
    virtual void applicationWillTerminate();
    /// Asks to quit: should-terminate, and when it answers "now", will-terminate and the end of
    /// the event loop. Answers whether the application is quitting. A second request while one is
    /// being answered is refused.
    bool terminate();
    /// The system ends the application (a termination signal, the session closing): nobody is
    /// there to answer a question, so none is asked, and the state is saved as at every quit.
    /// Also ends a quit whose question is still open. Safe to call again.
    void terminateNow();
    bool isTerminating() const { return m_terminating; }
    /// True from the end of did-finish-welcoming until will-terminate.
    bool isRunning() const { return m_running; }

    // ---- Base services the subclass calls at its hooks ----
    /// The number of launches of this application, this one included.
    static qint64 launchCount();
    /// The tour was shown, or ended, or failed: a first launch is stored as counted from now on.
    static void tourWasSeen();
    /// Whether this version of the application had launched before this launch.
    static bool hasLaunchedThisVersionBefore();
    /// The highest version of the application launched before this launch; empty on the first.
    static QString highestVersionLaunchedBefore();
    /// The text of the tour's configuration at `resourcePath`; none when it is missing ("Missing
    /// tour config." on the "Application" channel) or cannot be read (written to the error log).
    static std::optional<QString> tourConfiguration(const QString &resourcePath);
    /// Forgets every stored preference of the application after telling the subclass.
    void performFactoryReset();
    virtual void willPerformFactoryReset();
    virtual void lockUserInterface();
    virtual void unlockUserInterface();
    bool isUserInterfaceLocked() const { return m_userInterfaceLocked; }
    virtual void applicationThemeDidChange();

    /// Shows the alert unless the user silenced its key; answers the button's value (1000 for the
    /// first button, which a silenced alert also answers).
    static int runConditionalAlert(const FNConditionalAlert &alert);
    /// Installs who asks the user (null: nobody; the first button is answered and logged).
    using AlertRunner = std::function<int(const FNConditionalAlert &alert, bool &suppress)>;
    static void setAlertRunner(AlertRunner runner);

    /// Where the application's event loop is ended (tests leave it out).
    using Quitter = std::function<void()>;
    void setQuitter(Quitter quitter) { m_quitter = std::move(quitter); }

protected:
    /// Stops being the shared controller (the base does when it goes). A subclass calls it first
    /// in its destructor when what it tears down may look for the controller.
    void resignSharedController();

private:
    bool m_running = false;
    bool m_terminating = false;
    bool m_askingToTerminate = false;
    bool m_userInterfaceLocked = false;
    Quitter m_quitter;
};
