#pragma once
/// Small text helpers of the receiver.

#include <QString>

/// Splits `string` at the first `delimiter` into what comes before and after it. Both are null
/// when the delimiter does not occur. Both out-arguments are required.
void ks_getPrefix(const QString &string, QString *prefix, QString *suffix, const QString &delimiter);

/// This computer's primary hardware address as 12 upper-case hexadecimal digits (all zeros when
/// it has none): the name the receiver is published under and how senders know this machine.
QString SVSPrimaryMACAddressText();
