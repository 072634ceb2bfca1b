#pragma once
/// A socket bound to one port on IPv4 and IPv6 at once, the base of the receiver's TCP listener
/// and UDP packet sockets. All network input of the receiver goes through blocking reads on
/// threads of its own that also wait on the session's close signaler.
///
/// Socket addresses cross these interfaces as the bytes of a `sockaddr_in` or `sockaddr_in6`.

#include "virirez/FNNetwork.h"

#include <QByteArray>
#include <QString>

#include <memory>

class SVSSocketCloseSignaler;

/// How long a write waits for a peer that takes none of it before it gives up.
inline constexpr int kSVSWriteStallMilliseconds = 10000;

/// Writes all of `data` to `descriptor`, waiting for room while the peer keeps reading. False
/// (errno set) when the write fails, when nothing could be written for `stallMilliseconds`
/// (ETIMEDOUT), or when `closeSignaler` is signalled meanwhile (ECANCELED). A peer that has gone
/// never raises SIGPIPE. True at once for empty data.
bool SVSWrite(int descriptor, const QByteArray &data, const SVSSocketCloseSignaler *closeSignaler = nullptr,
              int stallMilliseconds = kSVSWriteStallMilliseconds);

class SVSSocket
{
public:
    virtual ~SVSSocket();
    SVSSocket(const SVSSocket &) = delete;
    SVSSocket &operator=(const SVSSocket &) = delete;

    /// The numeric address text, or a null string when the data is too short or neither IPv4
    /// nor IPv6.
    static QString humanReadableStringForAddress(const QByteArray &address);

    /// "<Class 0x… port:N>".
    QString description() const;
    int port() const { return mPort; }
    /// False when binding failed in the constructor.
    bool isValid() const { return mSocket4 >= 0; }

    /// Connects the descriptor of the address's family (IPv6 for an IPv6 address, else IPv4).
    bool connectToAddress(const QByteArray &address);
    /// Writes to the descriptor chosen by the last `connectToAddress`.
    bool sendData(const QByteArray &data);

    /// 1 for a stream socket, 2 for a datagram socket.
    virtual int _socketType() const = 0;

protected:
    /// Binds both descriptors through FNBindSocketsToPort; `socketType` is what `_socketType`
    /// answers (it cannot be called virtually while constructing).
    SVSSocket(int socketType, std::shared_ptr<SVSSocketCloseSignaler> closeSignaler, int preferredPort,
              FNBindAddress bindAddress);
    virtual QString className() const = 0;

    int mSocket4 = -1;
    int mSocket6 = -1;
    int mConnectedSocket = -1;
    int mPort = -1;
    std::shared_ptr<SVSSocketCloseSignaler> mCloseSignaler;
};
