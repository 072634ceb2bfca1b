#pragma once
/// A UDP service that every AirPlay 1 session shares: one instance per subclass, bound to one
/// IPv4 and one IPv6 socket on the same port, read on a real-time thread of its own. It listens
/// while at least one client (an RTSP connection) is registered.
///
/// Subclasses supply the port to start the search at, the one datagram size they accept, and what
/// to do with a datagram. `receivedPacket` runs on the listening thread: it must not allocate,
/// wait on a lock or do I/O other than on the listener's sockets. A subclass's destructor calls
/// `stopListeningForGood` first: the thread calls the subclass, whose members must outlive it.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <typeindex>

#include <sys/socket.h>

class CWUDPListener
{
public:
    virtual ~CWUDPListener();
    CWUDPListener(const CWUDPListener &) = delete;
    CWUDPListener &operator=(const CWUDPListener &) = delete;

    /// Registers a client (a set: the same client counts once). The first client starts the
    /// listener: on return the sockets are bound and `listenPort` answers their port.
    void addUDPConnection(const void *client);
    /// Unregisters a client; the last one leaving stops the listener.
    void removeUDPConnection(const void *client);
    /// The bound port; 0 while not listening.
    uint16_t listenPort() const;
    /// Binds the sockets and starts the listening thread, unless the listener is stopping or
    /// already listening.
    void startListening();

    /// Whether the listening thread runs.
    bool isListening() const;
    /// The class name, for logs and the thread's name.
    const QString &className() const { return mClassName; }

protected:
    explicit CWUDPListener(const QString &className);

    /// The one instance of a subclass, made on first use; it lives as long as the process.
    static CWUDPListener &sharedListenerOfClass(std::type_index type, const std::function<CWUDPListener *()> &make);

    /// Ends the listening thread (waiting for a datagram being handled) and closes the sockets;
    /// the listener never listens again. Every subclass calls it first thing in its destructor.
    void stopListeningForGood();

    virtual int defaultPort() const = 0;
    virtual std::size_t packetSize() const = 0;
    /// One datagram of exactly `packetSize` bytes, read from `socket` at `time` (engine clock).
    virtual void receivedPacket(const uint8_t *packet, int socket, const struct sockaddr *fromAddress,
                                socklen_t fromLength, double time) = 0;

    /// Calls `use(socket4, socket6)` with the bound sockets (-1 for one that is not open), which
    /// stay open until it returns. Real-time safe: it takes no lock, so a session binding or
    /// stopping the listener at the same moment never holds it up.
    template <class Use>
    void withSockets(Use &&use) const;

private:
    bool _setupSocket();
    void _startListeningLocked();
    void _listenThread();
    void _readSocket(int socket);
    void _closeSocketsLocked();
    void _wake();

    const QString mClassName;
    mutable std::mutex mLock;
    std::condition_variable mThreadExited;
    // Written under mLock, read without it by withSockets. A socket is closed only once no
    // withSockets call that could have read it is inside, so a sender never writes to a descriptor
    // that was closed, or closed and given to another file. Users count themselves in the slot of
    // the current epoch; a closer takes the sockets away, moves the epoch on and waits for the old
    // slot alone to empty, so a sender that keeps coming back (into the new slot, where it reads
    // -1) cannot keep it waiting.
    std::atomic<int> mSocket4{-1};
    std::atomic<int> mSocket6{-1};
    mutable std::atomic<unsigned> mSocketEpoch{0};
    mutable std::atomic<int> mSocketUsers[2] = {0, 0};
    uint16_t mPort = 0;
    std::atomic<bool> mStopped{false};
    bool mRestart = false;
    bool mThreadRunning = false;
    std::set<const void *> _clients;
    // Wakes the listening thread's wait: closing a socket does not end a wait on it here.
    int mWakePipe[2] = {-1, -1};
    // Blocks posted to the main thread find this false once the listener is gone.
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

template <class Use>
void CWUDPListener::withSockets(Use &&use) const
{
    // Counted in before the sockets are read (all sequentially consistent). The epoch is read
    // again after counting in: when a closer moved it meanwhile, this user counts in again under
    // the new one. A closer that has taken a socket away either waits for this user's slot, or
    // this user counted in after the epoch moved and reads -1.
    struct User
    {
        explicit User(const CWUDPListener &listener)
        {
            for (;;) {
                const unsigned epoch = listener.mSocketEpoch.load();
                mUsers = &listener.mSocketUsers[epoch & 1];
                mUsers->fetch_add(1);
                if (listener.mSocketEpoch.load() == epoch)
                    return;
                mUsers->fetch_sub(1);
            }
        }
        ~User() { mUsers->fetch_sub(1); }
        std::atomic<int> *mUsers = nullptr;
    } user(*this);
    use(mSocket4.load(), mSocket6.load());
}
