// Prefixed debug lines of the hosting code.

#include "Hosting/KSAUHostingLog.h"

#include "Logging/KSAUDebugLogger.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

// Puts writer, function and message into one line for the shared logger, and shortens type names
// for the writer's part. An empty message function counts as empty text.
void debugLog(const QString &owner, const QString &function, const KSAUMessage &message)
{
    const auto logger = KSAUDebugLogger::sharedLogger();
    if (!logger->enabled())
        return;
    logger->logMessage(owner + QLatin1Char('-') + function + QLatin1Char(' ') + (message ? message() : QString()));
}

QString KSAUTypeName(const std::type_info &type)
{
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                           &std::free);
    QString name = status == 0 && demangled ? QString::fromUtf8(demangled.get()) : QString::fromUtf8(type.name());
    // Only the outermost name's namespaces go: template arguments keep theirs.
    const int templateStart = name.indexOf(QLatin1Char('<'));
    // In "a::B<c::D>" the search runs backwards from the "<" at 4, finds the "::" at 1 and leaves
    // "B<c::D>".
    const int scope = name.lastIndexOf(QStringLiteral("::"), templateStart < 0 ? -1 : templateStart);
    return scope < 0 ? name : name.mid(scope + 2);
}
