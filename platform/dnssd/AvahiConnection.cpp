#include "dnssd/AvahiConnection.h"

#include <avahi-common/error.h>

#include <QCoreApplication>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace dnssd::detail {

namespace {
thread_local std::weak_ptr<AvahiConnection> t_connection;
// A daemon that refused us for another reason than being away is asked again after this pause.
constexpr int kRetryAfterFailureMs = 2000;
} // namespace

std::shared_ptr<AvahiConnection> AvahiConnection::forCurrentThread()
{
    std::shared_ptr<AvahiConnection> connection = t_connection.lock();
    if (!connection) {
        connection.reset(new AvahiConnection);
        t_connection = connection;
        connection->connectToDaemon();
    }
    return connection;
}

void AvahiConnection::releaseLater(std::shared_ptr<AvahiConnection> &&connection)
{
    // Released inside the call, not when the queued call is destroyed: that happens while Qt
    // holds the thread's event lock, and freeing the client posts events. While the application
    // tears its queued events down there is no later: released now (the client's watches and
    // timeouts are then deleted at once, not posted).
    if (!QCoreApplication::instance() || QCoreApplication::closingDown()) {
        connection.reset();
        return;
    }
    QTimer::singleShot(0, [held = std::move(connection)]() mutable { held.reset(); });
}

AvahiConnection::AvahiConnection()
    : m_retryTimer(new QTimer)
{
    m_retryTimer->setSingleShot(true);
    QObject::connect(m_retryTimer, &QTimer::timeout, m_retryTimer, [this] { connectToDaemon(); });
}

AvahiConnection::~AvahiConnection()
{
    m_participants.clear();
    if (m_client)
        avahi_client_free(m_client);
    delete m_retryTimer;
}

AvahiClient *AvahiConnection::client() const
{
    switch (m_state) {
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_COLLISION:
        return m_client;
    default:
        return nullptr;
    }
}

bool AvahiConnection::canPublish() const
{
    return m_client && m_state == AVAHI_CLIENT_S_RUNNING;
}

QString AvahiConnection::hostName() const
{
    AvahiClient *c = client();
    const char *name = c ? avahi_client_get_host_name(c) : nullptr;
    return name ? QString::fromUtf8(name) : QString();
}

void AvahiConnection::addParticipant(Participant *participant)
{
    m_participants.push_back(participant);
}

void AvahiConnection::removeParticipant(Participant *participant)
{
    std::erase(m_participants, participant);
}

void AvahiConnection::clientCallback(AvahiClient *client, AvahiClientState state, void *userdata)
{
    static_cast<AvahiConnection *>(userdata)->stateChanged(client, state);
}

void AvahiConnection::connectToDaemon()
{
    if (m_client)
        return;
    int error = 0;
    // With NO_FAIL the client waits for a daemon that is not (yet) there instead of failing.
    AvahiClient *client = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    if (!client) {
        if (!m_reportedFailure) {
            qWarning("DNS-SD: cannot reach the Avahi daemon: %s; trying again", avahi_strerror(error));
            m_reportedFailure = true;
        }
        m_retryTimer->start(kRetryAfterFailureMs);
        return;
    }
    m_client = client;
}

void AvahiConnection::stateChanged(AvahiClient *client, AvahiClientState state)
{
    // The first call comes from inside avahi_client_new(), before m_client is set.
    m_client = client;
    m_state = state;
    if (state == AVAHI_CLIENT_S_RUNNING)
        m_reportedFailure = false;

    if (state != AVAHI_CLIENT_FAILURE) {
        notifyParticipants();
        return;
    }

    // The daemon went away or refused us. Participants free their objects now, while the old
    // client still exists; the client itself is freed outside its own callback.
    const int error = avahi_client_errno(client);
    if (error != AVAHI_ERR_DISCONNECTED && !m_reportedFailure) {
        qWarning("DNS-SD: the Avahi client failed: %s; reconnecting", avahi_strerror(error));
        m_reportedFailure = true;
    }
    notifyParticipants();
    QTimer::singleShot(0, m_retryTimer, [this, client, error] {
        if (m_client != client)
            return;
        avahi_client_free(client);
        m_client = nullptr;
        m_state = AVAHI_CLIENT_CONNECTING;
        // A new client waits for the daemon's return by itself.
        if (error == AVAHI_ERR_DISCONNECTED)
            connectToDaemon();
        else
            m_retryTimer->start(kRetryAfterFailureMs);
    });
}

void AvahiConnection::notifyParticipants()
{
    // A participant may remove itself (or another) while being told.
    const std::vector<Participant *> snapshot = m_participants;
    for (Participant *p : snapshot) {
        if (std::find(m_participants.begin(), m_participants.end(), p) != m_participants.end())
            p->avahiStateChanged();
    }
}

} // namespace dnssd::detail
