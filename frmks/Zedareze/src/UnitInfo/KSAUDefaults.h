#pragma once
/// The framework's own defaults suite, "com.rizudoza.audiounit", shared by every process that
/// hosts units: configuration and factory-preset caches, view sizes.

#include "foundation/UserDefaults.h"

#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

inline const QString KSAUDefaultsSuiteName = QStringLiteral("com.rizudoza.audiounit");

/// A new defaults object on the suite, on every call. (KSAUDescriptor::syncDefaultsForKey and
/// performFactoryReset are the suite's read-change-write and reset.)
std::unique_ptr<UserDefaults> audioUnitSuite();

/// Deep equality: dictionaries by their keys and values (each compared this way), anything else
/// as plain values.
bool ksauIsEqual(const QVariant &a, const QVariant &b);
