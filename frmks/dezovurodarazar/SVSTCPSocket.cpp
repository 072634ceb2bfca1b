#include "dezovurodarazar/SVSTCPSocket.h"

#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "foundation/HandOff.h"
#include "virirez/FNDebugCenter.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

/// What a queued hand-over on the main thread needs after the listener may be gone.
struct SVSTCPSocket::Shared
{
    // Null once the listener is being destroyed; it is destroyed on the main thread, where the
    // hand-over runs, so a hand-over never sees a listener half gone.
    std::atomic<SVSTCPSocket *> socket{nullptr};
    std::weak_ptr<SVSTCPSocketDelegate> delegate;
    QString description;
};

std::unique_ptr<SVSTCPSocket> SVSTCPSocket::socketWithCloseSignaler(std::shared_ptr<SVSSocketCloseSignaler> closeSignaler,
                                                                    std::weak_ptr<SVSTCPSocketDelegate> delegate,
                                                                    int preferredPort, FNBindAddress bindAddress)
{
    std::unique_ptr<SVSTCPSocket> made(new SVSTCPSocket(std::move(closeSignaler), std::move(delegate), preferredPort, bindAddress));
    if (!made->isValid() || !made->mStopSignaler)
        return nullptr;
    bool listening = ::listen(made->mSocket4, 1) == 0;
    if (listening && made->mSocket6 >= 0)
        listening = ::listen(made->mSocket6, 1) == 0;
    if (!listening) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "listen() returned error %s (%d)", std::strerror(errno), errno);
        return nullptr;
    }
    made->mThread = std::thread(&SVSTCPSocket::_listenThread, made.get());
    return made;
}

SVSTCPSocket::SVSTCPSocket(std::shared_ptr<SVSSocketCloseSignaler> closeSignaler, std::weak_ptr<SVSTCPSocketDelegate> delegate,
                           int preferredPort, FNBindAddress bindAddress)
    : SVSSocket(1, std::move(closeSignaler), preferredPort, bindAddress),
      mShared(std::make_shared<Shared>()),
      mStopSignaler(SVSSocketCloseSignaler::signaler())
{
    mShared->socket = this;
    mShared->delegate = std::move(delegate);
    mShared->description = description();
}

SVSTCPSocket::~SVSTCPSocket()
{
    mShared->socket = nullptr;
    if (mStopSignaler)
        mStopSignaler->signalClose();
    if (mThread.joinable())
        mThread.join();
    // The base closes the descriptors, after the thread that polled them has ended.
}

void SVSTCPSocket::_listenThread()
{
    const int descriptors[] = {mSocket4, mSocket6, -1};
    for (;;) {
        const int readable = mStopSignaler->waitOnFileDescriptors(descriptors);
        if (readable < 0) {
            if (mStopSignaler->isClosed())
                return;
            continue;
        }
        _connectionOnSocket(readable);
        // The other family may be ready as well; the next poll reports it at once.
    }
}

void SVSTCPSocket::_connectionOnSocket(int listening)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int accepted = ::accept4(listening, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    if (accepted < 0) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "accept() returned error %s (%d)", std::strerror(errno), errno);
        return;
    }
    FN_DEBUG_LOG(QStringLiteral("Application"), "%s in -_connectionOnSocket: accepted connection, notifying delegate",
                 qUtf8Printable(mShared->description));
    std::weak_ptr<Shared> weakShared = mShared;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        ::close(accepted);
        return;
    }
    QMetaObject::invokeMethod(
        application,
        foundation::handOff([weakShared, accepted] {
            const auto shared = weakShared.lock();
            const auto delegate = shared ? shared->delegate.lock() : nullptr;
            if (!shared || !shared->socket || !delegate) {
                // The listener stopped (or nobody listens) before the hand-over ran.
                ::close(accepted);
                return;
            }
            FN_DEBUG_LOG(QStringLiteral("Application"), "%s in -_notifyDelegateOfConnectionOnDescriptor:, notifying delegate",
                         qUtf8Printable(shared->description));
            delegate->socket(*shared->socket.load(), accepted);
        }),
        Qt::QueuedConnection);
}
