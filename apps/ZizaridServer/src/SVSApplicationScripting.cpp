/*
 * Exports one QObject on a D-Bus connection and turns its property reads and slot calls into calls
 * of the functions in SVSScriptingSource. forController binds those functions to a controller, the
 * constructor hands them to an adaptor attached to the exported object, and registerOn puts that
 * object on the bus. m_connection and m_ownsName record what was registered, so that unregister,
 * which also runs before a new registration and on destruction, undoes just that.
 */
#include "SVSApplicationScripting.h"

#include "Glue/SVSAppController.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "virirez/FNDebugCenter.h"

#include <QDBusConnectionInterface>

SVSScriptingSource SVSScriptingSource::forController(SVSAppController &controller)
{
    // The functions hold the controller by reference and ask it on each call, so it must outlive
    // the source.
    SVSScriptingSource source;
    source.isConnected = [&controller] { return controller.isConnected(); };
    source.trackTitle = [&controller] { return controller.trackTitle(); };
    source.artist = [&controller] { return controller.artist(); };
    source.album = [&controller] { return controller.album(); };
    source.artwork = [&controller] { return controller.artwork(); };
    source.remoteControlCommand = [&controller](const QString &command) { controller.remoteControlCommand(command); };
    return source;
}

SVSApplicationScriptingAdaptor::SVSApplicationScriptingAdaptor(QObject *parent, SVSScriptingSource source)
    : QDBusAbstractAdaptor(parent), m_source(std::move(source))
{
}

void SVSApplicationScriptingAdaptor::PlayPause()
{
    m_source.remoteControlCommand(SVDodovevazuPlayPause);
}

void SVSApplicationScriptingAdaptor::Next()
{
    m_source.remoteControlCommand(SVDodovevazuNextTrack);
}

void SVSApplicationScriptingAdaptor::Previous()
{
    m_source.remoteControlCommand(SVDodovevazuPreviousTrack);
}

SVSApplicationScripting::SVSApplicationScripting(SVSScriptingSource source) : m_object(std::make_unique<QObject>())
{
    // The parent object owns the adaptor, and ExportAdaptors exports it as a child of m_object.
    new SVSApplicationScriptingAdaptor(m_object.get(), std::move(source));
}

SVSApplicationScripting::~SVSApplicationScripting()
{
    unregister();
}

bool SVSApplicationScripting::registerOn(QDBusConnection connection, bool claimName)
{
    // The earlier registration goes first, so a call that then fails leaves nothing exported.
    unregister();
    if (!connection.isConnected() || !connection.registerObject(kObjectPath, m_object.get(), QDBusConnection::ExportAdaptors))
        return false;
    m_connection = connection;
    if (claimName && connection.interface()) {
        const auto reply = connection.interface()->registerService(kServiceName, QDBusConnectionInterface::DontQueueService,
                                                                   QDBusConnectionInterface::DontAllowReplacement);
        // Without queueing, a taken name is refused at once; the object stays exported and the
        // result is still true.
        m_ownsName = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
        if (!m_ownsName)
            FN_DEBUG_LOG(QStringLiteral("Application"), "The scripting name is taken; scripts reach this instance by its unique name");
    }
    return true;
}

void SVSApplicationScripting::unregister()
{
    if (!m_connection)
        return;
    m_connection->unregisterObject(kObjectPath);
    if (m_ownsName)
        m_connection->unregisterService(kServiceName);
    m_connection.reset();
    m_ownsName = false;
}
