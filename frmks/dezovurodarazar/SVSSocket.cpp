#include "dezovurodarazar/SVSSocket.h"

#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "virirez/FNDebugCenter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool SVSWrite(int descriptor, const QByteArray &data)
{
    qsizetype offset = 0;
    while (offset < data.size()) {
        const ssize_t written = ::write(descriptor, data.constData() + offset, size_t(data.size() - offset));
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        offset += written;
    }
    return true;
}

SVSSocket::SVSSocket(int socketType, std::shared_ptr<SVSSocketCloseSignaler> closeSignaler, int preferredPort,
                     FNBindAddress bindAddress)
    : mCloseSignaler(std::move(closeSignaler))
{
    mPort = FNBindSocketsToPort(&mSocket4, &mSocket6, socketType == 1 ? SOCK_STREAM : SOCK_DGRAM, preferredPort,
                                bindAddress);
}

SVSSocket::~SVSSocket()
{
    if (mSocket4 >= 0)
        ::close(mSocket4);
    if (mSocket6 >= 0)
        ::close(mSocket6);
}

QString SVSSocket::humanReadableStringForAddress(const QByteArray &address)
{
    if (address.size() <= 1)
        return {};
    sockaddr_storage storage{};
    std::memcpy(&storage, address.constData(), std::min(size_t(address.size()), sizeof storage));
    char text[128] = {};
    if (storage.ss_family == AF_INET && size_t(address.size()) >= sizeof(sockaddr_in)) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr, text, sizeof text))
            return {};
    } else if (storage.ss_family == AF_INET6 && size_t(address.size()) >= sizeof(sockaddr_in6)) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr, text, sizeof text))
            return {};
    } else {
        return {};
    }
    return QString::fromLatin1(text);
}

QString SVSSocket::description() const
{
    return QStringLiteral("<%1 %2 port:%3>").arg(className()).arg(quintptr(this), 0, 16).arg(mPort);
}

bool SVSSocket::connectToAddress(const QByteArray &address)
{
    sockaddr_storage storage{};
    const size_t length = std::min(size_t(address.size()), sizeof storage);
    std::memcpy(&storage, address.constData(), length);
    mConnectedSocket = storage.ss_family == AF_INET6 ? mSocket6 : mSocket4;
    if (::connect(mConnectedSocket, reinterpret_cast<const sockaddr *>(&storage), socklen_t(length)) != 0) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "connect() returned error %s (%d)", std::strerror(errno), errno);
        return false;
    }
    return true;
}

bool SVSSocket::sendData(const QByteArray &data)
{
    return SVSWrite(mConnectedSocket, data);
}
