#pragma once
/// What the fuzz targets share: the application objects the code under test expects, a private
/// scratch folder, a reader that takes an input apart into the values a target needs, and a check
/// that ends the run (libFuzzer counts it as a finding) when a property of the result is broken.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace fuzz {

/// Once per process: a QCoreApplication, the preferences of a private domain in a private
/// configuration folder (a target never reads or writes the user's), debug channels off. The
/// default LLVMFuzzerInitialize of this library calls it; a target with an initializer of its
/// own calls it first thing.
void startApplication();

/// A folder of this process's own, removed at a normal exit.
const QString &scratchFolder();

/// Writes the bytes to a file of the scratch folder and answers its path.
QString writeScratchFile(const QString &name, const QByteArray &bytes);

[[noreturn]] void fail(const char *file, int line, const char *condition);

/// Takes an input apart from the front: fixed-size values first, the rest as one block. Past
/// the end every value reads as zero, so any input is a valid one.
class Input
{
public:
    Input(const uint8_t *data, std::size_t size) : mData(data), mSize(size) {}

    uint8_t byte();
    uint16_t bigEndian16();
    uint32_t bigEndian32();
    bool flag() { return byte() & 1; }
    /// The next `count` bytes (fewer at the end).
    QByteArray bytes(std::size_t count);
    /// Bytes up to the next line feed, which is consumed but not returned.
    QByteArray line();
    /// All that is left.
    QByteArray rest();
    std::size_t remaining() const { return mSize - mOffset; }

private:
    const uint8_t *mData;
    std::size_t mSize;
    std::size_t mOffset = 0;
};

} // namespace fuzz

/// A property every input must keep; a broken one aborts with its place and text.
#define FUZZ_CHECK(condition) ((condition) ? void(0) : ::fuzz::fail(__FILE__, __LINE__, #condition))
