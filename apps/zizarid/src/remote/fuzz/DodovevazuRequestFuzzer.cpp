// What a remote-control client can send once the handshake is done: one frame's JSON, taken as a
// message by a server connection whose peer version and server flags the first byte chooses.
// Nothing of the application is there (no cabinet, metadata, sources or unit): every handler
// must answer or drop without touching what is missing.

#include "FuzzSupport.h"

#include "foundation/JSONSerialization.h"
#include "remote/CWDodovevazuRemoteServerConnection.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

struct Delegate : CWDodovevazuRemoteServerConnectionDelegate
{
    bool remoteControl = false;
    bool reverseConnect = false;
    bool dodovevazuRemoteServerConnectionAllowRemoteControl(CWDodovevazuRemoteServerConnection &) override { return remoteControl; }
    bool dodovevazuRemoteServerConnectionAllowReverseConnect(CWDodovevazuRemoteServerConnection &) override { return reverseConnect; }
    bool dodovevazuRemoteServerConnectionRemoteControlAvailable(CWDodovevazuRemoteServerConnection &) override { return false; }
    quint16 dodovevazuRemoteServerConnectionGetDACPPort(CWDodovevazuRemoteServerConnection &) override { return 0; }
    bool dodovevazuRemoteServerConnectionPerformRemoteControlRequest(CWDodovevazuRemoteServerConnection &,
                                                                     const QString &) override
    {
        return false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const quint8 flags = input.byte();
    const QByteArray body = input.rest();
    Delegate delegate;
    delegate.remoteControl = flags & 1;
    delegate.reverseConnect = flags & 2;
    {
        const auto connection = std::make_shared<CWDodovevazuRemoteServerConnection>(
            QByteArray(reinterpret_cast<const char *>(data), qsizetype(std::min<size_t>(size, 28))),
            nullptr, nullptr, &delegate);
        static const qint64 versions[][2] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {1, 5}, {3, 0}, {1, 2147483646}};
        const auto &version = versions[(flags >> 2) & 7];
        connection->takePeerVersion(version[0], version[1]);
        const QVariant message = JSONSerialization::JSONObjectWithData(body);
        if (message.typeId() == QMetaType::QVariantMap) {
            connection->didReceiveCWRMessage(message.toMap());
            // And as a request of every name, with the same data.
            const QVariantMap map = message.toMap();
            if (flags & 0x20) {
                for (const QString name : {"authenticate", "connectToSpeaker", "canConnectToSpeaker", "disconnectSpeaker",
                                           "getSourceMetadata", "getDACPPort", "remoteCommand", "getRemoteCommandCapabilities",
                                           "getSourceList", "selectSource", "subscribe", "setSpeakerVolume"})
                    connection->didReceiveRequest(name, map, QStringLiteral("1"));
            }
        }
        connection->notifyMetadataChanged();
        connection->setAllowReverseConnect(true);
        connection->close();
        FUZZ_CHECK(connection->isInvalidated());
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
