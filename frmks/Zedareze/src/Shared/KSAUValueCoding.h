#pragma once
/// What the values crossing to the host services share in their coding: a rectangle's form
/// (an array of x, y, width, height), and the one call that registers every such class with the
/// connection layer before any connection decodes one.

#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <QRectF>

#include <optional>

inline const XPCClassSet KSAURectClasses{XPCClassNSArray, XPCClassNSNumber};

void KSAUEncodeRect(XPCKeyedArchiver &coder, const QRectF &rect, const QString &key);
/// Absent gives the zero rectangle; anything but four finite numbers fails the decoding.
QRectF KSAUDecodeRect(XPCKeyedUnarchiver &coder, const QString &key);
/// Fails the decoding unless the key is present.
bool KSAURequireKey(XPCKeyedUnarchiver &coder, const QString &className, const QString &key);

/// Registers the value classes of this library with the connection layer; safe to call again.
void KSAUForceLinkSwiftClasses();
