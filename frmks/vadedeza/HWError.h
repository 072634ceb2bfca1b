#pragma once
/// The framework's error domain, its error constructor and its debug channel.

#include "foundation/Error.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDebugger.h"

#include <QString>

#include <memory>

inline const QString HWErrorDomain = QStringLiteral("com.rizudoza.Vadedeza.ErrorDomain");

/// The codes of `HWErrorDomain`.
enum HWErrorCode : qint64 {
    HWErrorCouldNotCreateSocket = 1000,
    HWErrorCouldNotCreateSocketAddress = 1001,
    HWErrorCouldNotSetSocketAddress = 1002,
    HWErrorCouldNotCreateRunLoopSource = 1003,
    HWErrorCouldNotSetReadStreamClient = 3000,
    HWErrorCouldNotSetWriteStreamClient = 3001,
    HWErrorCouldNotOpenReadStream = 3002,
    HWErrorCouldNotOpenWriteStream = 3003,
    HWErrorParserCannotAppend = 4000,
    HWErrorParserTransferEncoding = 4001,
    HWErrorParserInvalidContentLength = 4002,
    HWErrorParserBodyLongerThanContentLength = 4003,
    HWErrorParserContentLengthRequired = 4004,
    HWErrorParserClosedInMessage = 4005,
    HWErrorParserClosedInBody = 4006,
    /// The header block grew past `HWHTTPParserMaximumHeaderLength` without ending.
    HWErrorParserHeaderTooLarge = 4007,
    /// The announced or received body is longer than `HWHTTPParserMaximumBodyLength`.
    HWErrorParserBodyTooLarge = 4008,
    HWErrorCannotSerializeMessage = 5000,
    HWErrorCannotReadFromStream = 6000,
    HWErrorConnectionAlreadyOpen = 7000,
};

/// An error of `HWErrorDomain` with the description as its localized description. The code must be
/// above 0 and the description not empty.
Error HWError(qint64 code, const QString &description);

/// The framework's one debug channel, "Vadedeza", made at the first call.
std::shared_ptr<FNDebugLogger> HWDebugLogger();

inline const QString HWDebugChannelName = QStringLiteral("Vadedeza");

/// A line on the framework's channel, built only while the channel is on (errno is kept).
#define HW_DEBUG(...) FN_DEBUG_LOG(HWDebugChannelName, __VA_ARGS__)
