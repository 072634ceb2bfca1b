#pragma once
/// How the remote-control models read the loosely typed values of a sender's messages: numbers
/// (JSON booleans count), non-empty strings, and Base64 images.

#include "foundation/PropertyListValues.h"

#include <QImage>
#include <QString>
#include <QVariant>

#include <functional>

namespace svs_remote {

/// A number of any kind, booleans included (a sender's flags arrive as either).
inline bool isNumber(const QVariant &value)
{
    return propertyListIsNumber(value);
}
/// A string with at least one character.
bool isNonEmptyString(const QVariant &value);
/// The longest text kept from a sender: a title, a name, a message. Anything longer is cut there;
/// no window has room for more, and laying out a megabyte of text would hold the interface up.
inline constexpr qsizetype kMaximumTextLength = 1024;
/// The text cut to `kMaximumTextLength` characters (never inside a surrogate pair).
QString boundedText(const QString &text);

/// The most encoded bytes an image from a sender may take, and the most pixels it may hold. The
/// largest picture the receiver ever asks for is 1024 pixels square; a few kilobytes of PNG can
/// say 25 million pixels, which is a hundred megabytes and seconds of decoding.
inline constexpr qsizetype kMaximumImageBytes = 2 * 1024 * 1024;
inline constexpr qint64 kMaximumImagePixels = 2048LL * 2048;
/// Source icons are asked for at 16 points.
inline constexpr qint64 kMaximumIconPixels = 512LL * 512;

/// The image a non-empty Base64 string carries; a null image when it carries none, or one larger
/// than `kMaximumImageBytes` or `maximumPixels` (its size is read before any pixel is decoded).
QImage imageFromBase64(const QVariant &value, qint64 maximumPixels = kMaximumImagePixels);
/// One line of a message for a log: compact JSON where it can be, else Qt's own text; at most a
/// few hundred characters, with the length of what was left out.
QString describe(const QVariant &value);

/// Writes a line about what a sender sent to the error log, within the share every sender's lines
/// have together: 100 at once, then 10 a second (the lines held back are counted there). A sender
/// decides how often these happen, and a hundred thousand lines in seconds would bury the rest of
/// the log and take the main thread's time. Any thread.
void logFromSender(const QString &line);
/// The same, the line made only when it is written.
void logFromSender(const std::function<QString()> &line);

} // namespace svs_remote
