// ZedarezeHostLauncher: what the client starts for a host service. It becomes the host program
// that lies beside it (../ZedarezeHost.xpc/ZedarezeHost from its own folder), by absolute path,
// with the same arguments, environment and descriptors; nothing is looked up through PATH.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    (void)argc;
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "ZedarezeHostLauncher: cannot find itself: %s\n", std::strerror(errno));
        return 127;
    }
    self[length] = '\0';
    std::string folder(self);
    folder.erase(folder.rfind('/'));
    const std::string host = folder + "/../ZedarezeHost.xpc/ZedarezeHost";
    argv[0] = const_cast<char *>(host.c_str());
    ::execve(host.c_str(), argv, environ);
    std::fprintf(stderr, "ZedarezeHostLauncher: cannot start %s: %s\n", host.c_str(), std::strerror(errno));
    return 127;
}
