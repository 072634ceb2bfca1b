/*
 * Keeps one running instance per session bus. becomePrimaryInstance claims the service name: the
 * launch that gets it exports an adaptor, whose D-Bus calls arrive at activate and open and run
 * the callbacks held in m_activate and m_open. A launch that finds the name taken sends its files,
 * or a plain activation, to the owner and gets false. The destructor gives the name back.
 */
#include "app/CWApplication.h"

#include "virirez/FNLogError.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUrl>
#include <QVariantMap>

#include <exception>

/// org.freedesktop.Application on the running instance's object.
class CWApplicationAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    // Being a child of `host` is what makes the adaptor visible on the bus: registerObject exports
    // the adaptors attached to the object it is given.
    CWApplicationAdaptor(QObject *host, const CWApplication *application) : QDBusAbstractAdaptor(host), m_application(application) {}

public Q_SLOTS:
    void Activate(const QVariantMap &platformData)
    {
        Q_UNUSED(platformData);
        m_application->activate();
    }
    void Open(const QStringList &uris, const QVariantMap &platformData)
    {
        Q_UNUSED(platformData);
        QStringList files;
        for (const QString &uri : uris) {
            const QUrl url(uri);
            files << (url.isLocalFile() ? url.toLocalFile() : uri);
        }
        m_application->open(files);
    }
    // Named actions are not told apart: each one just activates the application.
    void ActivateAction(const QString &name, const QVariantList &parameter, const QVariantMap &platformData)
    {
        Q_UNUSED(name);
        Q_UNUSED(parameter);
        Q_UNUSED(platformData);
        m_application->activate();
    }

private:
    const CWApplication *m_application;
};

CWApplication::CWApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Zizarid"));
    setApplicationVersion(QStringLiteral(ZIZARID_VERSION));
    setOrganizationDomain(QStringLiteral("rizudoza.com"));
    setDesktopFileName(kServiceName);
    // Closing the speaker window leaves the application in the tray.
    setQuitOnLastWindowClosed(false);
}

CWApplication::~CWApplication()
{
    // m_adaptorHost is set only in the instance that got the name, so a launch that handed itself
    // over unregisters nothing.
    if (m_adaptorHost && hasSessionBus()) {
        QDBusConnection::sessionBus().unregisterObject(kObjectPath);
        QDBusConnection::sessionBus().unregisterService(kServiceName);
    }
    delete m_adaptorHost;
}

bool CWApplication::notify(QObject *receiver, QEvent *event)
{
    // Qt does not support exceptions passing through its event loop, so they are logged here and
    // the event is reported as not handled.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        FNLogError(QStringLiteral("Exception in the event loop: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        FNLogError(QStringLiteral("Exception in the event loop"));
    }
    return false;
}

bool CWApplication::hasSessionBus() const
{
    return QDBusConnection::sessionBus().isConnected();
}

bool CWApplication::becomePrimaryInstance(const QStringList &files)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        FNLogError(QStringLiteral("No session bus: this launch cannot find another running Zizarid"));
        return true;
    }
    // DontQueueService makes a taken name an immediate refusal instead of a place in the queue for
    // it.
    const auto reply = bus.interface()->registerService(kServiceName, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_adaptorHost = new QObject;
        new CWApplicationAdaptor(m_adaptorHost, this);
        bus.registerObject(kObjectPath, m_adaptorHost);
        return true;
    }
    // Another instance runs: hand it this launch.
    QDBusMessage message;
    if (files.isEmpty()) {
        message = QDBusMessage::createMethodCall(kServiceName, kObjectPath, QStringLiteral("org.freedesktop.Application"),
                                                 QStringLiteral("Activate"));
        message << QVariantMap();
    } else {
        QStringList uris;
        for (const QString &file : files)
            uris << QUrl::fromLocalFile(file).toString();
        message = QDBusMessage::createMethodCall(kServiceName, kObjectPath, QStringLiteral("org.freedesktop.Application"),
                                                 QStringLiteral("Open"));
        message << uris << QVariantMap();
    }
    // Waits up to 10 seconds for the answer. A failure is only logged, and the result is false all
    // the same.
    const QDBusMessage answer = bus.call(message, QDBus::Block, 10000);
    if (answer.type() == QDBusMessage::ErrorMessage)
        FNLogError(QStringLiteral("The running Zizarid did not answer: %1").arg(answer.errorMessage()));
    return false;
}

void CWApplication::activate() const
{
    if (m_activate)
        m_activate();
}

void CWApplication::open(const QStringList &files) const
{
    if (m_open)
        m_open(files);
}

#include "CWApplication.moc"
