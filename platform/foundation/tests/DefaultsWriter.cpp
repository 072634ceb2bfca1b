// Writes `count` keys "<prefix><n>" = n into a defaults suite, one write per key, as a second
// process would while the test writes others. It starts when the file GO exists, so that the
// writers run at the same time. Exit status 0 when every write succeeded.
#include "foundation/UserDefaults.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SUITE PREFIX COUNT GO\n", argv[0]);
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!QFile::exists(QString::fromLocal8Bit(argv[4]))) {
        if (std::chrono::steady_clock::now() > deadline)
            return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    UserDefaults defaults(QString::fromLocal8Bit(argv[1]));
    const QString prefix = QString::fromLocal8Bit(argv[2]);
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        if (ErrorOr error = defaults.setInteger(i, prefix + QString::number(i))) {
            std::fprintf(stderr, "%s\n", qPrintable(error->debugDescription()));
            return 1;
        }
    }
    return 0;
}
