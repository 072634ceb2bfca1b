#pragma once
/// Which machine a binary was built for, read from its ELF header without loading it.

#include <QString>

#include <cstdint>
#include <optional>

namespace audiocomponent {

/// The e_machine of an ELF file (EM_X86_64 62, EM_AARCH64 183, ...); none when the file cannot be
/// read or is not ELF.
std::optional<std::uint32_t> elfMachineOfFile(const QString &path);

/// The machine this process runs as: its own executable's, else the one it was built for.
std::uint32_t currentProcessMachine();

} // namespace audiocomponent
