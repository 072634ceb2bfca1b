#pragma once
/// Debug lines of the hosting code, each led by who writes it: "Type-function message", with the
/// type's name without its namespaces, or an object's description in its place. The message is
/// made only when the "Audio Unit" channel writes.

#include <QString>

#include <functional>
#include <typeinfo>

using KSAUMessage = std::function<QString()>;

void debugLog(const QString &owner, const QString &function, const KSAUMessage &message = {});

/// The type's name as written in the code, without namespaces.
QString KSAUTypeName(const std::type_info &type);

template <class T>
void debugLog(const QString &function, const KSAUMessage &message = {})
{
    debugLog(KSAUTypeName(typeid(T)), function, message);
}
