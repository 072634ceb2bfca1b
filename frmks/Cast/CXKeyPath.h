#pragma once
/// Key paths into JSON payloads: "applications[0].appId" reads the "appId" of the first element of
/// "applications". Keys are separated by ".", array indexes written "[n]"; a backslash puts a
/// literal "." (or backslash) into a key. Every JSON field of the Cast framework is read this way.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

/// The components of a path: strings (keys) and qint64 (indexes). None, with a debug-log line,
/// for an invalid path.
std::optional<QVariantList> CXKeyPathCreateComponents(const QString &path);
/// The value reached from the root through the components; invalid when any step finds nothing.
QVariant CXKeyPathGetValueWithComponents(const QVariant &root, const QVariantList &components);
/// One step: an array with an index, a map with a key.
QVariant CXKeyPathTraverseComponent(const QVariant &container, const QVariant &component);
QVariant CXKeyPathGetValue(const QVariant &root, const QString &path);
/// The path is made from a format ("%@", "%d", ...) and its arguments.
QVariant CXKeyPathGetValueWithFormatAndArguments(const QVariant &root, const QString &format, const QVariantList &arguments);
template <class... Args>
QVariant CXKeyPathGetValueWithFormat(const QVariant &root, const QString &format, const Args &...arguments)
{
    return CXKeyPathGetValueWithFormatAndArguments(root, format, QVariantList{QVariant::fromValue(arguments)...});
}
/// One "path=value" line per leaf below the value at the path (the root itself without one).
QString CXKeyPathCopyDescription(const QVariant &root, const QString &path = {});

/// The dictionary conveniences the framework reads payloads with.
QVariant ks_objectForKeyPath(const QVariantMap &dictionary, const QString &path);
QVariant ks_objectForKeyPath(const QVariantMap &dictionary, const QString &path, const QVariant &fallback);
template <class... Args>
QVariant ks_objectForKeyPathWithFormat(const QVariantMap &dictionary, const QString &format, const Args &...arguments)
{
    return CXKeyPathGetValueWithFormat(QVariant(dictionary), format, arguments...);
}
QString ks_descriptionForKeyPath(const QVariantMap &dictionary, const QString &path);
