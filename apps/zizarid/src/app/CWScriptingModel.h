#pragma once
/// The application's object model on the session bus, for scripts: the application object with
/// its speakers and its application, device and system-audio sources, the current source and
/// volume linking; speakers connect (optionally with a password) and disconnect. Objects live
/// under kRootPath with paths that stay the same for the life of the object, are listed by
/// org.freedesktop.DBus.ObjectManager and announce changes with PropertiesChanged. Main thread only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMap>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CWAudioBoardInterface;
class CWAudioTarget;
class CWSpeaker;
class CWSpeakerCabinetInterface;
class LMKAudioDevice;

/// A source a script sees: one audio target, with a unique id taken from one process-wide counter
/// (from 0) the first time it is asked for.
class CWScriptAudioSource
{
public:
    enum class Kind { Application, Device, System };
    CWScriptAudioSource(Kind kind, std::shared_ptr<CWAudioTarget> target) : m_kind(kind), m_target(std::move(target)) {}

    Kind kind() const { return m_kind; }
    std::shared_ptr<CWAudioTarget> target() const { return m_target; }
    /// Same kind and equal targets (two missing targets are equal).
    bool isEqual(const CWScriptAudioSource &other) const;
    QString name() const;
    qint64 uniqueID() const;
    /// The path of the application an application source captures; empty without one.
    QString applicationFile() const;
    /// Makes the source capture the application at `path`.
    void setApplicationFile(const QString &path);

private:
    Kind m_kind;
    std::shared_ptr<CWAudioTarget> m_target;
    mutable std::optional<qint64> m_uniqueID;
};

/// Where the model reads what it lists; the defaults read the running application.
struct CWScriptingEnvironment
{
    std::function<std::shared_ptr<CWAudioBoardInterface>()> board;
    /// The source menu's remembered applications; none when never saved.
    std::function<std::optional<QVariantList>()> rememberedApplications;
    std::function<QStringList()> defaultApplicationPaths;
    std::function<std::vector<std::shared_ptr<LMKAudioDevice>>()> inputDevices;
    /// Changes its sources by hand when it is not the system's own (tests).
    std::function<std::shared_ptr<CWAudioTarget>()> systemAudioTarget;
};

class CWScriptingModel : public QDBusVirtualObject
{
    Q_OBJECT

public:
    static inline const QString kRootPath = QStringLiteral("/com/rizudoza/Zizarid/application");
    static inline const QString kApplicationInterface = QStringLiteral("com.rizudoza.Zizarid.Application");
    static inline const QString kSpeakerInterface = QStringLiteral("com.rizudoza.Zizarid.Speaker");
    static inline const QString kSourceInterface = QStringLiteral("com.rizudoza.Zizarid.Source");
    static inline const QString kApplicationSourceInterface = QStringLiteral("com.rizudoza.Zizarid.ApplicationSource");
    /// Scripts cannot make device or system sources.
    static inline const QString kReceiversCantHandleCommandError =
        QStringLiteral("com.rizudoza.Zizarid.Error.ReceiversCantHandleCommand");
    static inline const QString kWrongPasswordError = QStringLiteral("com.rizudoza.Zizarid.Error.WrongPassword");
    static inline const QString kConnectFailedError = QStringLiteral("com.rizudoza.Zizarid.Error.ConnectFailed");

    explicit CWScriptingModel(CWScriptingEnvironment environment, QObject *parent = nullptr);
    /// Reads the running application through `board`.
    static CWScriptingEnvironment applicationEnvironment(std::function<std::shared_ptr<CWAudioBoardInterface>()> board);
    ~CWScriptingModel() override;

    /// Exports the model on `connection` (whose name the caller owns).
    bool registerOn(QDBusConnection connection);
    void unregister();

    /// A path element for any string: letters and digits stay, every other byte is "_" and two
    /// hex digits.
    static QString escapePathElement(const QString &text);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    /// Lists anew and announces what changed.
    void refresh();

private:
    struct Pending
    {
        std::weak_ptr<CWSpeaker> speaker;
        QDBusMessage message;
        /// A connect asked for while the speaker was still switching off: it is made once the
        /// speaker is idle, with these arguments.
        std::optional<QVariantMap> connectWhenIdle;
    };
    using Properties = QMap<QString, QVariantMap>; // interface → properties

    QList<std::shared_ptr<CWSpeaker>> speakers() const;
    std::shared_ptr<CWSpeakerCabinetInterface> cabinet() const;
    void updateApplicationSources();
    void updateDeviceSources();
    std::shared_ptr<CWScriptAudioSource> currentSource() const;
    QList<std::shared_ptr<CWScriptAudioSource>> allSources() const;
    QString pathOf(const CWSpeaker &speaker) const;
    QString pathOf(const CWScriptAudioSource &source) const;
    QMap<QString, Properties> snapshot() const;
    std::shared_ptr<CWSpeaker> speakerAt(const QString &path) const;
    std::shared_ptr<CWScriptAudioSource> sourceAt(const QString &path) const;

    QDBusMessage call(const QDBusMessage &message, const Properties &properties, bool *handled);
    QDBusMessage setProperty(const QDBusMessage &message, const QString &interface, const QString &name, const QVariant &value);
    QDBusMessage makeSource(const QDBusMessage &message);
    QDBusMessage removeApplicationSource(const QDBusMessage &message);
    void connectSpeaker(const QDBusMessage &message, const std::shared_ptr<CWSpeaker> &speaker, const QString &password);
    /// Answers the connects waiting on the speaker: its new state (as it changed, in order) or an error.
    void speakerChanged(const void *object, std::optional<std::uint32_t> state, std::optional<QVariant> error);
    void send(const QDBusMessage &message);
    /// Any thread: one look on the model's thread for however many changes come before it.
    void queueRefresh();

    CWScriptingEnvironment m_environment;
    std::optional<QDBusConnection> m_connection;
    QList<std::shared_ptr<CWScriptAudioSource>> m_applicationSources;
    QList<std::shared_ptr<CWScriptAudioSource>> m_deviceSources;
    std::shared_ptr<CWScriptAudioSource> m_systemSource;
    QMap<QString, Properties> m_published;
    std::vector<Pending> m_pending;
    std::atomic<bool> m_refreshQueued{false};
};
