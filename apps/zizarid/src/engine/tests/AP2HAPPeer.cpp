// The HAP pairing peer and a plain HTTP/1.1 connection to it.
#include "AP2HAPPeer.h"

#include "crypto/CommonRandom.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWTLVRecord.h"
#include "TestEnv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Starts pairing scripts under node as child processes and carries pairing requests to them over
// loopback. The constructor blocks until the script's first JSON line, which gives the port, and
// HAPPeer takes the server's identity from that same line. PeerConnection handles one request and
// its reply at a time: fill() appends clear bytes to m_plain, and readReply() cuts one reply off
// its front. installChannel() belongs between two requests, since from then on sending and
// receiving both use frames. pairSetup() runs the six messages over one connection and stops at
// the first failure.
NodePeer::NodePeer(const QString &script, const QStringList &arguments)
{
    m_process.setProgram(QStringLiteral("node"));
    m_process.setArguments(QStringList{testenv::sourceDir() + QStringLiteral("/tests/peers/") + script} + arguments);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    hello = nextReport();
    port = quint16(hello.value("port").toInt());
}

NodePeer::~NodePeer()
{
    m_process.closeWriteChannel();
    testenv::stopProcess(m_process);
}

QJsonObject NodePeer::nextReport()
{
    // A script that dies at startup ends the wait at once instead of using up the minute. With no
    // line to read, the parse gives an empty object, so a missing hello leaves port at 0, which
    // the tests assert against.
    testenv::waitUntil([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                       std::chrono::seconds(60));
    return QJsonDocument::fromJson(m_process.readLine()).object();
}

HAPPeer::HAPPeer(bool impostor)
    : NodePeer(QStringLiteral("hap_pairing_server.js"),
               impostor ? QStringList{testenv::tempDir(), QString::fromLatin1(kHAPPeerPIN), QStringLiteral("impostor")}
                        : QStringList{testenv::tempDir(), QString::fromLatin1(kHAPPeerPIN)})
{
    identifier = hello.value("identifier").toString();
    ltpk = QByteArray::fromHex(hello.value("ltpk").toString().toLatin1());
}

PeerConnection::PeerConnection(quint16 port, QByteArray protocol) : m_protocol(std::move(protocol))
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After 60 silent seconds recv() fails, so a stuck peer turns into status 0 rather than a hung
    // test.
    timeval timeout{60, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

PeerConnection::~PeerConnection()
{
    ::close(m_fd);
}

void PeerConnection::installChannel(const QByteArray &sharedSecret)
{
    // Both keys come from the same secret and salt; the info string alone makes the two directions
    // differ.
    const auto key = [&](const char *info) {
        return CWAP2PairSetup::deriveKeyWithKey(sharedSecret, "Control-Salt", QString::fromLatin1(info), 32).value();
    };
    m_channel = std::make_unique<CWAP2Encryption>();
    m_channel->setKeys(key("Control-Write-Encryption-Key"), key("Control-Read-Encryption-Key"));
}

std::pair<int, QByteArray> PeerConnection::request(const QByteArray &method, const QByteArray &path,
                                                   const QByteArray &body, const QByteArray &extraHeaders,
                                                   const QByteArray &contentType)
{
    // extraHeaders is spliced in as it stands, so every header in it must bring its own line
    // ending, as in "X-Echo: x\r\n".
    QByteArray message = method + ' ' + path + ' ' + m_protocol + "\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (m_protocol.startsWith("RTSP"))
        message += "CSeq: " + QByteArray::number(++m_cseq) + "\r\n";
    if (method == "POST" || !body.isEmpty())
        message += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\n";
    message += "\r\n" + body;
    if (m_channel) {
        const std::optional<QByteArray> framed = m_channel->encryptWithData(message);
        if (!framed)
            return {0, {}};
        message = *framed;
    }
    // MSG_NOSIGNAL makes a connection closed by the peer an error here instead of a SIGPIPE that
    // kills the test process. A partial send counts as a failure too.
    if (::send(m_fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) != message.size())
        return {0, {}};
    return readReply();
}

bool PeerConnection::fill()
{
    char buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    if (!m_channel) {
        m_plain.append(buffer, n);
        return true;
    }
    return m_channel->decryptBytes(buffer, n, m_plain);
}

std::pair<int, QByteArray> PeerConnection::readReply()
{
    qsizetype end;
    while ((end = m_plain.indexOf("\r\n\r\n")) < 0)
        if (!fill())
            return {0, {}};
    const QByteArray head = m_plain.left(end);
    m_plain.remove(0, end + 4);
    const int status = head.split(' ').value(1).toInt();
    QByteArray body;
    const QByteArray lower = head.toLower();
    if (lower.contains("transfer-encoding: chunked")) {
        for (;;) {
            qsizetype line;
            while ((line = m_plain.indexOf("\r\n")) < 0)
                if (!fill())
                    return {0, {}};
            bool ok = false;
            const qsizetype size = m_plain.left(line).trimmed().toLongLong(&ok, 16);
            // Waits for the size line, the data and the line ending after it. For
            // "5\r\nhello\r\n", line is 1 and size 5, so 10 bytes are needed and the data starts
            // at 3. The final "0\r\n\r\n" takes 5 bytes and ends the loop.
            while (m_plain.size() < line + 2 + size + 2)
                if (!fill())
                    return {0, {}};
            body += m_plain.mid(line + 2, size);
            m_plain.remove(0, line + 2 + size + 2);
            if (size == 0)
                break;
        }
    } else {
        const qsizetype at = lower.indexOf("content-length:");
        // 15 is the length of "content-length:". When it is the last header no line ending follows
        // in head, and mid() then runs to the end. Without the header the body is empty.
        const qsizetype length = at < 0 ? 0 : lower.mid(at + 15, lower.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        while (m_plain.size() < length)
            if (!fill())
                return {0, {}};
        body = m_plain.left(length);
        m_plain.remove(0, length);
    }
    return {status, body};
}

QByteArray randomSeed()
{
    QByteArray seed(32, '\0');
    CCRandomGenerateBytes(seed.data(), 32);
    return seed;
}

ErrorOr pairSetup(PeerConnection &connection, const QString &pin, const QString &identifier, const QByteArray &seed,
                  QString *accessoryIdentifier, QByteArray *accessoryLTPK, bool *shortB)
{
    CWAP2PairSetup setup(pin, false, identifier, seed);
    ErrorOr error;
    const auto [status2, m2] = connection.request("POST", "/pair-setup", setup.m1Data());
    if (status2 != 200)
        return Error("test", status2);
    if (shortB) {
        const auto records = CWTLVEncoder().decodeTLVRecordData(m2);
        // The size is tested before B[0], so a missing B is never indexed; it counts as short.
        const QByteArray B = records ? CWTLVEncoder::valueOfType(kCWTLVTypePublicKey, *records).value_or(QByteArray()) : QByteArray();
        *shortB = B.size() < 384 || B[0] == 0;
    }
    const auto m3 = setup.m3DataFromM2(m2, error);
    if (!m3)
        return error;
    const auto [status4, m4] = connection.request("POST", "/pair-setup", *m3);
    if (!setup.verifyM4(m4, error))
        return error;
    const auto m5 = setup.m5Data();
    if (!m5)
        return Error("test", -5);
    const auto [status6, m6] = connection.request("POST", "/pair-setup", *m5);
    if (!setup.processM6(m6, error))
        return error;
    // The outputs are written after M6 has verified, so a failed pairing leaves the caller's
    // values untouched.
    if (accessoryIdentifier)
        *accessoryIdentifier = setup.accessoryIdentifier();
    if (accessoryLTPK)
        *accessoryLTPK = setup.accessoryLTPK();
    return std::nullopt;
}

