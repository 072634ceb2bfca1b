#pragma once
/// The error window: errors and alerts registered from anywhere are shown to the user, one
/// presentation each, by a presenter. Until the application installs its windowed presenter, a
/// headless one records and logs what it is given (tests read it back).
///
/// An error whose user info holds FNErrorDontShowAgain offers "don't show again"; once the user
/// dismisses it with that box ticked, errors with the same identifier are dropped at registration.
/// The window keeps the one list of what the user silenced, errors and the base controller's
/// conditional alerts alike, in the application's preferences, so that it lasts across launches.
/// Recovery options (NSLocalizedRecoveryOptionsErrorKey) become the buttons; the chosen one goes
/// to the recovery delegate (or the attempter under NSRecoveryAttempterErrorKey).
///
/// What another program can cause again and again is registered with FNErrorWindowOptionOnePerKind:
/// while one presentation of its kind (an error's domain and code, an alert's message) is open, a
/// repeat is not shown but counted in the error log, on lines that grow rarer as the count grows
/// (the 1st, 2nd, 4th, 8th... repeat), and the count is logged once more when the open one is closed.

#include "foundation/Error.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

/// Answers the user's choice of a recovery option.
class FNErrorRecoveryAttempter
{
public:
    virtual ~FNErrorRecoveryAttempter() = default;
    /// The option's index in the error's recovery options; answers whether recovery succeeded.
    virtual bool attemptRecoveryFromError(const Error &error, int optionIndex) = 0;
};
Q_DECLARE_METATYPE(std::shared_ptr<FNErrorRecoveryAttempter>)

/// Presentation flags for `registerError(error, options, delegate)`.
enum FNErrorWindowOption : quint32 {
    FNErrorWindowOptionNone = 0,
    /// Shown as a warning (something the user may want to know) rather than as a failure.
    FNErrorWindowOptionWarning = 1u << 0,
    /// Not shown while a presentation of the same kind is open: counted in the log instead.
    FNErrorWindowOptionOnePerKind = 1u << 1,
};
using FNErrorWindowOptions = quint32;

/// What a presenter is asked to show.
struct FNErrorPresentation {
    quint64 identifier = 0;       ///< to hand back to `FNErrorWindow::dismiss`
    std::optional<Error> error;   ///< none for a plain alert
    QString messageText;          ///< the headline: the title, else the description
    QString informativeText;      ///< the body: description and recovery suggestion
    QStringList recoveryOptions;  ///< button titles; empty means one "OK" button
    bool showsDetails = true;     ///< false when the error asks to hide its details
    QString dontShowAgainIdentifier; ///< non-empty: offer "don't show again"
    FNErrorWindowOptions options = FNErrorWindowOptionNone;
};

class FNErrorPresenter
{
public:
    virtual ~FNErrorPresenter() = default;
    /// Called on the main thread. The presenter calls `FNErrorWindow::dismiss` when the user is done.
    virtual void present(const FNErrorPresentation &presentation) = 0;
};

/// Writes a presentation to the error log: every presenter does, so that what a person was shown
/// is in the log too (and a run without a screen still says it).
void FNLogErrorPresentation(const FNErrorPresentation &presentation);

/// Records every presentation and writes it to the error log; dismisses nothing by itself.
class FNHeadlessErrorPresenter : public FNErrorPresenter
{
public:
    void present(const FNErrorPresentation &presentation) override;
    std::vector<FNErrorPresentation> presentations() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<FNErrorPresentation> m_presentations;
};

class FNErrorWindow
{
public:
    static void registerError(const Error &error);
    static void registerError(const Error &error, FNErrorWindowOptions options,
                              std::weak_ptr<FNErrorRecoveryAttempter> delegate);
    static void registerAlertWithMessage(const QString &message, const QString &informativeText,
                                         FNErrorWindowOptions options = FNErrorWindowOptionNone);

    /// The user closed a presentation with the button at `optionIndex` (0 for "OK"), with the
    /// "don't show again" box as given. Any thread; a second call for the same one does nothing.
    static void dismiss(quint64 identifier, int optionIndex, bool dontShowAgain);

    /// Installs the presenter (null restores the headless one) and answers the one in use. What
    /// the former one still shows no longer holds back a kind.
    static void setPresenter(std::shared_ptr<FNErrorPresenter> presenter);
    static std::shared_ptr<FNErrorPresenter> presenter();

    /// The identifiers the user silenced, sorted. Any thread.
    static QStringList dontShowAgainIdentifiers();
    static void setDontShowAgainIdentifiers(const QStringList &identifiers);
    /// Whether the user silenced `identifier` (an empty one never is). Any thread.
    static bool isSilenced(const QString &identifier);
    /// Remembers that the user silenced `identifier` (an empty one is not kept). Any thread.
    static void silence(const QString &identifier);
};
