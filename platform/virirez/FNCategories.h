#pragma once
/// Small additions to data, strings, maps and lists.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <utility>

/// `length` bytes from the system's cryptographic random source.
QByteArray ks_randomDataOfLength(qsizetype length);

/// Standard Base64 with padding, on one line.
QString base64Encode(const QByteArray &data);
/// The bytes of standard Base64 text; ASCII white space anywhere is ignored (wrapped text), but
/// any other character outside the alphabet, a length that is not a multiple of four, or
/// misplaced padding gives none.
std::optional<QByteArray> dataByDecodingBase64(const QString &text);

/// The text of well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF are not);
/// none otherwise. A leading byte-order mark is kept as a character.
std::optional<QString> stringWithUTF8Data(const QByteArray &data);

/// The string without white space and line ends at either end.
QString stringByTrimmingWhitespace(const QString &string);

/// A new random (version 4) UUID in upper-case hex groups, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
QString uuidString();

/// A new random identifier of 16 upper-case hexadecimal digits (8 random bytes), "1023456789ABCDEF",
/// never beginning with "0": the form of the client and remote-control identifiers the sender hands
/// to receivers.
QString randomHexIdentifier();

/// Sets the value unless it is none (an invalid QVariant), which leaves the map as it was.
void ks_safeSetObject(QVariantMap &map, const QVariant &object, const QString &key);

/// The elements for which the predicate holds, in order.
template <class Container, class Predicate>
Container ks_select(const Container &container, Predicate predicate)
{
    Container selected;
    for (const auto &element : container)
        if (predicate(element))
            selected.push_back(element);
    return selected;
}

/// The first element for which the predicate holds; none when there is none.
template <class Container, class Predicate>
std::optional<typename Container::value_type> ks_match(const Container &container, Predicate predicate)
{
    for (const auto &element : container)
        if (predicate(element))
            return element;
    return std::nullopt;
}

/// Wakes the application's main loop so that objects whose deletion was deferred
/// (`deleteLater`) go now, as the loop's idle pass would. Any thread.
void ks_postAutoreleaseEvent();
