#include "FuzzSessionSupport.h"

#include "dezovurodarazar/SVSSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace receiverfuzz {

struct InputConnection::Writer
{
    std::thread thread;
};

InputConnection::InputConnection(const QByteArray &input) : mWriter(new Writer)
{
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mFds);
    const int writeEnd = mFds[1];
    mFds[1] = -1;
    const auto write = [writeEnd, input] {
        // A reader that stops early (a refused body length) leaves the rest unread: the
        // write then fails, without a signal, and that is fine.
        for (qsizetype sent = 0; sent < input.size();) {
            const ssize_t n = ::send(writeEnd, input.constData() + sent, size_t(input.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::close(writeEnd);
    };
    // Most inputs fit in the socket's buffer at once; only larger ones need a writer beside the
    // reader.
    if (input.size() <= kDirectWriteBytes)
        write();
    else
        mWriter->thread = std::thread(write);
}

InputConnection::~InputConnection()
{
    if (mFds[0] >= 0)
        ::shutdown(mFds[0], SHUT_RDWR);
    if (mWriter->thread.joinable())
        mWriter->thread.join();
    delete mWriter;
    if (mFds[0] >= 0)
        ::close(mFds[0]);
}

int InputConnection::takeReadEnd()
{
    const int fd = ::dup(mFds[0]);
    return fd;
}

} // namespace receiverfuzz
