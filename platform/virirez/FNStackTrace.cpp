#include "virirez/FNStackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// backtrace_symbols gives "object(mangled+0xoff) [0xaddr]": the mangled part is made readable.
QString demangledFrame(const char *symbol)
{
    QString text = QString::fromLocal8Bit(symbol);
    const qsizetype open = text.indexOf(QLatin1Char('('));
    const qsizetype plus = text.indexOf(QLatin1Char('+'), open);
    if (open < 0 || plus <= open + 1)
        return text;
    const QByteArray mangled = text.mid(open + 1, plus - open - 1).toLocal8Bit();
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !name)
        return text;
    return text.left(open + 1) + QString::fromLocal8Bit(name.get()) + text.mid(plus);
}

/// The first frame of the caller: the one after this function's own. How many frames come
/// before it depends on the toolchain (a sanitizer's runtime puts its own wrapper of backtrace
/// first), so this function is found by its address, not by its place.
int firstCallerFrame(void *const *addresses, int count)
{
    const auto self = reinterpret_cast<void *>(&FNStackTrace::fromCurrentStack);
    for (int i = 0; i < count; ++i) {
        Dl_info info{};
        if (dladdr(addresses[i], &info) != 0 && info.dli_saddr == self)
            return i + 1;
    }
    return std::min(count, 1);
}

} // namespace

FNStackTrace FNStackTrace::fromCurrentStack()
{
    constexpr int kMaxFrames = 128;
    void *addresses[kMaxFrames];
    const int count = backtrace(addresses, kMaxFrames);
    FNStackTrace trace;
    std::unique_ptr<char *, void (*)(void *)> symbols(backtrace_symbols(addresses, count), std::free);
    for (int i = firstCallerFrame(addresses, count); i < count; ++i) {
        if (symbols)
            trace.m_frames << demangledFrame(symbols.get()[i]);
        else
            trace.m_frames << QStringLiteral("0x%1").arg(quintptr(addresses[i]), 0, 16);
    }
    return trace;
}

QString FNStackTrace::description() const
{
    QString text;
    for (qsizetype i = 0; i < m_frames.size(); ++i)
        text += QStringLiteral("%1  %2\n").arg(i, 2).arg(m_frames[i]);
    return text;
}
