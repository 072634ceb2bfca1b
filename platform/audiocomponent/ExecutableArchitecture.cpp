// ELF machines of plugin binaries and of this process.

#include "audiocomponent/ExecutableArchitecture.h"

#include <QFile>

#include <elf.h>

namespace audiocomponent {

std::optional<std::uint32_t> elfMachineOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // e_ident (16 bytes), e_type (2), e_machine (2): the same place in 32- and 64-bit files.
    const QByteArray head = file.read(20);
    // The size is checked first because the reads below go up to index 19.
    if (head.size() < 20 || !head.startsWith(QByteArray(ELFMAG, SELFMAG)))
        return std::nullopt;
    // Going through uint8_t stops sign extension: 0xB7 in a signed char would widen to 0xFFFFFFB7.
    const auto byte = [&head](int i) { return std::uint32_t(std::uint8_t(head.at(i))); };
    // The file states its own byte order. Bytes B7 00 are 183 in little-endian; 00 15 are 21 in
    // big-endian.
    switch (head.at(EI_DATA)) {
    case ELFDATA2LSB:
        return byte(18) | (byte(19) << 8);
    case ELFDATA2MSB:
        return (byte(18) << 8) | byte(19);
    default:
        return std::nullopt;
    }
}

std::uint32_t currentProcessMachine()
{
    static const std::uint32_t machine = [] {
        // Worked out once per process. An unreadable executable or a zero machine falls back to
        // the build target.
        if (const std::optional<std::uint32_t> own = elfMachineOfFile(QStringLiteral("/proc/self/exe")); own && *own)
            return *own;
#if defined(__x86_64__)
        return std::uint32_t(EM_X86_64);
#elif defined(__aarch64__)
        return std::uint32_t(EM_AARCH64);
#else
        return std::uint32_t(EM_NONE);
#endif
    }();
    return machine;
}

} // namespace audiocomponent
