#pragma once
/// The receiver's listening TCP socket: a thread of its own accepts connections and hands each
/// accepted descriptor to the delegate on the main thread. Destroying the listener ends that
/// thread at once (its stop signaler is in the poll set), joins it and only then closes the
/// descriptors, so no connection is reported afterwards and a new listener can take the port.
/// Made and destroyed on the main thread.

#include "dezovurodarazar/SVSSocket.h"

#include <memory>
#include <thread>

class SVSTCPSocket;

class SVSTCPSocketDelegate
{
public:
    virtual ~SVSTCPSocketDelegate() = default;
    /// On the main thread. The delegate owns `descriptor` from now on.
    virtual void socket(SVSTCPSocket &socket, int descriptor) = 0;
};

class SVSTCPSocket final : public SVSSocket
{
public:
    /// Binds, listens (backlog 1) and starts the listening thread; null when binding or listening
    /// fails (logged). The delegate is not retained.
    static std::unique_ptr<SVSTCPSocket> socketWithCloseSignaler(std::shared_ptr<SVSSocketCloseSignaler> closeSignaler,
                                                                 std::weak_ptr<SVSTCPSocketDelegate> delegate,
                                                                 int preferredPort,
                                                                 FNBindAddress bindAddress = FNBindAddress::Any);
    ~SVSTCPSocket() override;

    int _socketType() const override { return 1; }

protected:
    QString className() const override { return QStringLiteral("SVSTCPSocket"); }

private:
    struct Shared;
    SVSTCPSocket(std::shared_ptr<SVSSocketCloseSignaler> closeSignaler, std::weak_ptr<SVSTCPSocketDelegate> delegate,
                 int preferredPort, FNBindAddress bindAddress);
    void _listenThread();
    void _connectionOnSocket(int listening);

    std::shared_ptr<Shared> mShared;
    std::shared_ptr<SVSSocketCloseSignaler> mStopSignaler;
    std::thread mThread;
};
