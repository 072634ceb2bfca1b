#include "Cast/CXWorkLoop.h"

#include "foundation/HandOff.h"

#include <QEventLoop>
#include <QObject>
#include <QThread>

CXWorkLoop &CXWorkLoop::sharedWorkLoop()
{
    // Never destroyed: sockets and resolutions may use it until the process ends.
    static CXWorkLoop *loop = new CXWorkLoop(QStringLiteral("com.rizudoza.CXWorkLoop"));
    return *loop;
}

CXWorkLoop::CXWorkLoop() : CXWorkLoop(QString()) {}

CXWorkLoop::CXWorkLoop(const QString &name) : _name(name)
{
    std::unique_lock lock(_lock);
    _pthread = QThread::create([this] {
        {
            std::lock_guard published(_lock);
            _context = new QObject;
            _nsRunLoop = RunLoop::current();
            _signal.notify_all();
        }
        QEventLoop loop;
        loop.exec();
        delete _context;
        // The thread's last touch of the loop: whoever waited for the thread may destroy it (the
        // wait orders this inside Qt, where ThreadSanitizer does not see it).
        foundation::tsanRelease(this);
    });
    if (!_name.isEmpty())
        _pthread->setObjectName(_name.right(15));
    _pthread->start();
    _signal.wait(lock, [this] { return _context != nullptr; });
}

CXWorkLoop::~CXWorkLoop()
{
    if (!_stopped)
        exit(true);
    else if (!isCurrent())
        _pthread->wait();
    if (!isCurrent()) {
        foundation::tsanAcquire(this);
        delete _pthread;
    }
}

bool CXWorkLoop::isCurrent() const
{
    return QThread::currentThread() == _pthread;
}

void CXWorkLoop::dispatchAsync(std::function<void()> block)
{
    if (isCurrent()) {
        block();
        return;
    }
    QMetaObject::invokeMethod(_context, foundation::handOff(std::move(block)), Qt::QueuedConnection);
}

void CXWorkLoop::dispatchSync(const std::function<void()> &block)
{
    if (isCurrent()) {
        block();
        return;
    }
    std::unique_lock lock(_lock);
    bool done = false;
    QMetaObject::invokeMethod(_context, foundation::handOff([&] {
        block();
        // Signalled under the lock: the waiter may destroy the loop as soon as it sees `done`.
        std::lock_guard finished(_lock);
        done = true;
        _signal.notify_all();
    }), Qt::QueuedConnection);
    _signal.wait(lock, [&] { return done; });
}

void CXWorkLoop::exit(bool wait)
{
    auto stop = [this] {
        _stopped = true;
        QThread::currentThread()->quit();
    };
    if (wait) {
        dispatchSync(stop);
        if (!isCurrent())
            _pthread->wait();
    } else {
        dispatchAsync(stop);
    }
}
