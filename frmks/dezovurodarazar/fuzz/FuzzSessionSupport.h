#pragma once
// What the receiver's RTSP fuzz targets share: the input written into one end of a socket pair
// whose other end the code under test reads, the way a sender's connection arrives.

#include <QByteArray>

namespace receiverfuzz {

/// A connected pair: `readEnd` for the code under test; the input is written to the other end
/// and its end closed (on a thread of its own for inputs larger than the socket buffer).
class InputConnection
{
public:
    explicit InputConnection(const QByteArray &input);
    ~InputConnection();
    InputConnection(const InputConnection &) = delete;
    InputConnection &operator=(const InputConnection &) = delete;

    int readEnd() const { return mFds[0]; }
    /// The code under test takes the read end over (it closes it itself).
    int takeReadEnd();

private:
    static constexpr qsizetype kDirectWriteBytes = 64 * 1024;
    int mFds[2] = {-1, -1};
    struct Writer;
    Writer *mWriter;
};

} // namespace receiverfuzz
