#pragma once
/// The receiving application on the session bus, for scripts: under the name
/// com.rizudoza.DezovurOdarazar, the object kObjectPath with the interface kInterface, whose
/// properties say whether a session is received and what track it plays (title, artist, album,
/// artwork as PNG data), and whose methods PlayPause, Next and Previous go to the sender as the
/// remote-control hot keys do. Main thread.

#include <QByteArray>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SVSAppController;

/// What the object reads and where its commands go; `forController` reads the running controller.
struct SVSScriptingSource
{
    std::function<bool()> isConnected;
    std::function<QString()> trackTitle;
    std::function<QString()> artist;
    std::function<QString()> album;
    std::function<QByteArray()> artwork;
    /// One of the remote-control command names (play/pause, next, previous).
    std::function<void(const QString &command)> remoteControlCommand;

    static SVSScriptingSource forController(SVSAppController &controller);
};

class SVSApplicationScriptingAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.rizudoza.DezovurOdarazar.Application")
    Q_PROPERTY(bool isConnected READ isConnected)
    Q_PROPERTY(QString trackTitle READ trackTitle)
    Q_PROPERTY(QString artist READ artist)
    Q_PROPERTY(QString album READ album)
    Q_PROPERTY(QByteArray artwork READ artwork)

public:
    SVSApplicationScriptingAdaptor(QObject *parent, SVSScriptingSource source);

    bool isConnected() const { return m_source.isConnected(); }
    QString trackTitle() const { return m_source.trackTitle(); }
    QString artist() const { return m_source.artist(); }
    QString album() const { return m_source.album(); }
    QByteArray artwork() const { return m_source.artwork(); }

public Q_SLOTS:
    void PlayPause();
    void Next();
    void Previous();

private:
    SVSScriptingSource m_source;
};

class SVSApplicationScripting
{
public:
    static inline const QString kServiceName = QStringLiteral("com.rizudoza.DezovurOdarazar");
    static inline const QString kObjectPath = QStringLiteral("/com/rizudoza/DezovurOdarazar/application");
    static inline const QString kInterface = QStringLiteral("com.rizudoza.DezovurOdarazar.Application");

    explicit SVSApplicationScripting(SVSScriptingSource source);
    ~SVSApplicationScripting();
    SVSApplicationScripting(const SVSApplicationScripting &) = delete;
    SVSApplicationScripting &operator=(const SVSApplicationScripting &) = delete;

    /// Exports the object on `connection`; with `claimName` also takes kServiceName (a second
    /// instance that finds it taken is still reached by its unique name). False when the object
    /// could not be exported.
    bool registerOn(QDBusConnection connection, bool claimName = true);
    void unregister();

private:
    std::unique_ptr<QObject> m_object;
    std::optional<QDBusConnection> m_connection;
    bool m_ownsName = false;
};
