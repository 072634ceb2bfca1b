/*
 * Plays the speaker's side of an RTSP session on loopback: it records requests, answers them as a
 * test has set up, and can count the audio and sync datagrams sent to it. One thread polls the
 * listening socket, the UDP socket, a wake pipe and a single client, and passes received bytes to
 * handle(), which takes complete requests off the buffer. Test threads change the replies and read
 * the requests under a mutex shared with that thread. Stopping and dropping the connection go
 * through flags, with a byte in the pipe to end the poll early.
 */
#include "FakeAirPlayReceiver.h"
#include "NetworkTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace enginetest {

namespace {

// The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname() then
// tells which, so that tests running side by side do not collide.
int boundSocket(int type, uint16_t *port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 453: return "Not Enough Bandwidth";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// The socket listens before the thread starts, so a client may connect as soon as the constructor
// returns; the kernel queues it until serve() accepts.
FakeAirPlayReceiver::FakeAirPlayReceiver(bool countAudio) : m_countAudio(countAudio)
{
    m_listen = boundSocket(SOCK_STREAM, &m_port);
    ::listen(m_listen, 4);
    m_udp = boundSocket(SOCK_DGRAM, &m_udpPort);
    [[maybe_unused]] const int ok = ::pipe2(m_wake, O_CLOEXEC);
    m_thread = std::thread([this] { serve(); });
}

FakeAirPlayReceiver::~FakeAirPlayReceiver()
{
    // The flag is set before the byte is written, so the woken thread finds it. The descriptors
    // are closed only after the join, as the thread polls them until then.
    m_stop = true;
    const char c = 0;
    [[maybe_unused]] const auto n = ::write(m_wake[1], &c, 1);
    m_thread.join();
    for (int fd : {m_listen, m_udp, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

QByteArray FakeAirPlayReceiver::address() const
{
    return loopbackAddress(m_port);
}

QByteArray FakeAirPlayReceiver::refusingAddress()
{
    uint16_t port = 0;
    const int fd = boundSocket(SOCK_STREAM, &port); // bound, never listening: connects are refused
    ::close(fd);
    return loopbackAddress(port);
}

// The named request itself still gets its answer; those after it are recorded but left unanswered.
void FakeAirPlayReceiver::setSilentAfter(const QByteArray &method)
{
    std::lock_guard lock(m_mutex);
    m_silentAfter = method;
}

void FakeAirPlayReceiver::setDelay(const QByteArray &method, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_delays.insert(method, delay);
}

void FakeAirPlayReceiver::setStatus(const QByteArray &method, int status)
{
    std::lock_guard lock(m_mutex);
    m_statuses.insert(method, status);
}

// The bytes go out exactly as given in place of the whole reply, so a status set for the same
// method has no effect. This allows malformed answers.
void FakeAirPlayReceiver::setRawReply(const QByteArray &method, const QByteArray &bytes)
{
    std::lock_guard lock(m_mutex);
    m_rawReplies.insert(method, bytes);
}

void FakeAirPlayReceiver::setVolumeReply(const QByteArray &volume)
{
    std::lock_guard lock(m_mutex);
    m_volume = volume;
}

void FakeAirPlayReceiver::setAudioJackStatus(const QByteArray &status)
{
    std::lock_guard lock(m_mutex);
    m_jackStatus = status;
}

QList<FakeAirPlayReceiver::Request> FakeAirPlayReceiver::requests() const
{
    // Element by element: a copy of the list would share its buffer, and once the caller's
    // reference is the last other one, the serving thread's next append moves the requests out of
    // that buffer on the word of a relaxed load of its reference count, unordered with the
    // caller's reads of it.
    std::lock_guard lock(m_mutex);
    QList<Request> copy;
    copy.reserve(m_requests.size());
    for (const Request &request : m_requests)
        copy.append(request);
    return copy;
}

QList<QByteArray> FakeAirPlayReceiver::methods() const
{
    QList<QByteArray> methods;
    // requests() has already copied the list under the lock, so the loop holds up neither the
    // serving thread nor the setters.
    for (const Request &request : requests())
        methods.append(request.method);
    return methods;
}

QList<QByteArray> FakeAirPlayReceiver::parameterBodies(const QByteArray &contentType) const
{
    QList<QByteArray> bodies;
    for (const Request &request : requests()) {
        // handle() stores header names in lower case, hence the key here. The value must match
        // exactly, parameters included.
        if (request.method == "SET_PARAMETER" && request.headers.value("content-type") == contentType)
            bodies.append(request.body);
    }
    return bodies;
}

void FakeAirPlayReceiver::dropConnection()
{
    // Set before the wake byte, so that the thread sees it on its next round. The thread clears it
    // once the socket is closed, and the loop below waits about five seconds at most for that.
    m_drop = true;
    const char c = 0;
    [[maybe_unused]] const auto n = ::write(m_wake[1], &c, 1);
    // Dropped when this returns: a request sent afterwards finds the connection gone.
    for (int i = 0; i < 5000 && m_drop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeAirPlayReceiver::serve()
{
    int client = -1;
    QByteArray buffer;
    while (!m_stop) {
        // Done at the top of the round, before the next poll. The flag is cleared last because
        // dropConnection() takes that as the sign that the socket is closed.
        if (m_drop) {
            if (client >= 0)
                ::close(client);
            client = -1;
            m_drop = false;
        }
        // poll() skips entries with a negative descriptor, so without counting the datagrams
        // simply stay unread.
        pollfd fds[4] = {{m_listen, POLLIN, 0}, {m_countAudio ? m_udp : -1, POLLIN, 0}, {m_wake[0], POLLIN, 0},
                         {client, POLLIN, 0}};
        // Without a client the fourth entry is left out and its revents stay 0. The 500 ms limit
        // makes the loop look at its flags even if no wake byte arrives.
        if (::poll(fds, client >= 0 ? 4 : 3, 500) <= 0)
            continue;
        // The pipe has to be emptied, or each later poll would return at once.
        if (fds[2].revents) {
            char drain[16];
            [[maybe_unused]] const auto n = ::read(m_wake[0], drain, sizeof drain);
        }
        if (fds[1].revents & POLLIN) {
            char datagram[2048];
            // The type is in the second byte, so shorter datagrams are ignored. The mask removes
            // the RTP marker bit: 0xE0 and 0x60 both count as audio, 0xD4 and 0x54 both as sync.
            if (::recv(m_udp, datagram, sizeof datagram, 0) > 1) {
                const uint8_t type = uint8_t(datagram[1]) & 0x7F;
                if (type == 0x60)
                    ++m_audioPackets;
                else if (type == 0x54)
                    ++m_syncPackets;
            }
        }
        if (fds[0].revents & POLLIN) {
            const int accepted = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                // A new connection replaces the old one. Clearing the buffer keeps half a request
                // from the old one out of the new one's first.
                if (client >= 0)
                    ::close(client);
                client = accepted;
                buffer.clear();
                ++m_connections;
            }
        }
        if (client >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) {
            char chunk[4096];
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            // 0 means that the peer has closed, a negative value an error; both end this client
            // but not the receiver.
            if (n <= 0) {
                ::close(client);
                client = -1;
                continue;
            }
            buffer.append(chunk, n);
            // One read may bring several requests or only part of one. handle() returns true for
            // each request it takes and false when it needs more bytes, which then stay in the
            // buffer.
            while (handle(client, buffer)) {
            }
        }
    }
    if (client >= 0)
        ::close(client);
}

// Nothing is removed from the buffer until head and body are both complete, so an unfinished
// request is parsed again from its start on the next read. A head of 100 bytes with a content
// length of 20 needs 100 + 4 + 20 = 124 bytes.
bool FakeAirPlayReceiver::handle(int client, QByteArray &buffer)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    Request request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.uri = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A missing header gives an empty value and so 0, meaning no body.
    const qsizetype length = request.headers.value("content-length").toLongLong();
    if (buffer.size() < headEnd + 4 + length)
        return false;
    request.body = buffer.mid(headEnd + 4, length);
    request.receivedAt = std::chrono::steady_clock::now();
    buffer.remove(0, headEnd + 4 + length);

    std::chrono::milliseconds delay{0};
    int status = 200;
    QByteArray volume;
    QByteArray jack;
    std::optional<QByteArray> raw;
    bool lastAnswer = false;
    {
        // Takes all settings at once and lets go of the lock before the delay and the send, so
        // tests can go on calling the setters and requests() meanwhile.
        std::lock_guard lock(m_mutex);
        lastAnswer = !m_silentAfter.isEmpty() && request.method == m_silentAfter;
        // Recorded before the check for silence, so a test can also see the requests that got no
        // answer.
        m_requests.append(request);
        delay = m_delays.value(request.method, std::chrono::milliseconds(0));
        status = m_statuses.value(request.method, 200);
        volume = m_volume;
        jack = m_jackStatus;
        if (m_rawReplies.contains(request.method))
            raw = m_rawReplies.value(request.method);
    }
    // True although nothing was sent: the request has been taken off the buffer, and the next may
    // be waiting behind it.
    if (m_silent)
        return true;
    if (lastAnswer)
        m_silent = true; // this one is still answered
    // Sleeps on the serving thread itself, so accepting, counting and dropping the connection wait
    // too.
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    if (raw) {
        [[maybe_unused]] const auto sent = ::send(client, raw->constData(), size_t(raw->size()), MSG_NOSIGNAL);
        return true;
    }

    QByteArray reply = "RTSP/1.0 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    // Echoes the request's number, by which an RTSP client matches replies to requests.
    reply += "CSeq: " + request.headers.value("cseq") + "\r\n";
    reply += "Server: AirTunes/105.1\r\n";
    QByteArray body;
    // Replies with any other status carry only the common headers and an empty body.
    if (status == 200) {
        if (request.method == "OPTIONS")
            reply += "Public: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER\r\n";
        if (request.method == "SETUP") {
            // One UDP socket stands in for the server, control and timing ports, which is why
            // serve() tells datagrams apart by type.
            const QByteArray port = QByteArray::number(m_udpPort);
            reply += "Transport: RTP/AVP/UDP;unicast;mode=record;server_port=" + port + ";control_port=" + port
                     + ";timing_port=" + port + "\r\nSession: 1\r\n";
        }
        if (request.method == "RECORD") {
            reply += "Audio-Latency: 11025\r\n";
            if (!jack.isEmpty())
                reply += "Audio-Jack-Status: " + jack + "\r\n";
        }
        if (request.method == "GET_PARAMETER") {
            body = "volume: " + volume + "\r\n";
            reply += "Content-Type: text/parameters\r\n";
        }
    }
    // Sent even when it is 0, so the client knows where the reply ends on a connection that stays
    // open.
    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a send to a closed connection into an error result; otherwise SIGPIPE
    // would end the test process.
    [[maybe_unused]] const auto sent = ::send(client, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
    return true;
}

} // namespace enginetest
