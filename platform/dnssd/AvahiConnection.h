#pragma once
/// One Avahi client per thread, shared by every browser and service of that thread and driven by
/// the thread's Qt event loop. It follows the daemon: when the daemon goes away (restart, crash)
/// the client is dropped and a new one waits for the daemon to come back; participants are told of
/// every change and rebuild what they had. Internal to platform/dnssd.

#include "dnssd/AvahiQtPoll.h"

#include <avahi-client/client.h>

#include <QString>

#include <memory>
#include <vector>

class QTimer;

namespace dnssd::detail {

class AvahiConnection
{
public:
    /// Something that holds Avahi objects on this connection.
    class Participant
    {
    public:
        /// The client came, went or changed state. With no client() every Avahi object made on
        /// the old client must be freed at once; with one, lookups may be (re)made, and entry
        /// groups when canPublish().
        virtual void avahiStateChanged() = 0;

    protected:
        ~Participant() = default;
    };

    /// The connection of the calling thread, made on first use and kept while anyone holds it.
    static std::shared_ptr<AvahiConnection> forCurrentThread();

    /// Drops a participant's hold on the next pass of the event loop: it may be letting go from
    /// inside one of the connection's own callbacks.
    static void releaseLater(std::shared_ptr<AvahiConnection> &&connection);

    ~AvahiConnection();
    AvahiConnection(const AvahiConnection &) = delete;
    AvahiConnection &operator=(const AvahiConnection &) = delete;

    /// The client while the daemon answers; nullptr while there is none.
    AvahiClient *client() const;
    /// Whether records may be registered now (the daemon's own host records are established).
    bool canPublish() const;
    /// The daemon's host name ("name", without the domain); empty without a client.
    QString hostName() const;

    void addParticipant(Participant *participant);
    void removeParticipant(Participant *participant);

private:
    AvahiConnection();
    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata);
    void stateChanged(AvahiClient *client, AvahiClientState state);
    void connectToDaemon();
    void notifyParticipants();

    AvahiQtPoll m_poll;
    AvahiClient *m_client = nullptr;
    AvahiClientState m_state = AVAHI_CLIENT_CONNECTING;
    std::vector<Participant *> m_participants;
    QTimer *m_retryTimer = nullptr;
    bool m_reportedFailure = false;
};

} // namespace dnssd::detail
