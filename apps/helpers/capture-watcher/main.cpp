// Gives the desktop its output back when the process capturing the system's audio ends without
// doing so itself (killed, crashed): that process holds the write end of our standard input and
// writes a byte once it has given its capture sink back, so the end of input without a byte is the
// sign that it is gone with the sink still the default output.

#include "deriviru/LMKSystemCaptureSink.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long long owner = argc == 2 ? std::strtoll(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || owner <= 0) {
        std::fprintf(stderr, "usage: %s PID\n", argv[0]);
        return 2;
    }
    char byte;
    ssize_t n;
    while ((n = read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n > 0)
        return 0;
    // The name the sound server lists this client under while it restores.
    QCoreApplication::setApplicationName(QStringLiteral("CaptureSinkWatcher"));
    LMKSystemCaptureSink::removeLeftovers(owner);
    return 0;
}
