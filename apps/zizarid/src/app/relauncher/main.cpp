// Starts the application again once the one that started this program has ended: it holds the
// write end of our standard input, so the end of input is the sign that it is gone.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s APPLICATION\n", argv[0]);
        return 2;
    }
    char buffer[256];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "Relauncher: reading the pipe: %s\n", std::strerror(errno));
            break;
        }
    }
    // The new instance starts without the finished pipe as its input.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    execl(argv[1], argv[1], static_cast<char *>(nullptr));
    std::fprintf(stderr, "Relauncher: could not start %s: %s\n", argv[1], std::strerror(errno));
    return 1;
}
