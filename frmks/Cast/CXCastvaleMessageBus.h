#pragma once
/// The receiver application's bus, on the Castvale namespace: asks for the formats the receiver
/// plays and tells it where the stream server waits. The receiver's own log lines ("LOG") are
/// printed as they come.

#include "Cast/CXMessageBus.h"

#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class CXCastvaleMessageBus : public CXMessageBus
{
public:
    /// How long a request waits for the receiver application's reply. A running application
    /// answers at once; shorter than the receiver's own requests (which may wait for an
    /// application to load), so that a session whose application never answers is ended, and
    /// the user told, within ten seconds of being switched on.
    static constexpr double requestTimeout = 5.0;

    static std::shared_ptr<CXCastvaleMessageBus> init();

    /// The receiver application to run: the user default "CXCastvale_AppID_Override" when a
    /// non-empty string, else the environment variable of that name, else the built-in id.
    static QString appID();

    void schedule(const std::shared_ptr<CXDeviceChannel> &channel) override;
    void cancel(const std::optional<Error> &error) override;

    // Both block until the reply, the channel's close or the time-out (a connection error); never
    // on the channel's queue.
    /// The "formats" (empty when the reply has none); `displaySupported` from the reply, true when
    /// it says nothing.
    std::optional<QVariantList> getSupportedFormats(bool *displaySupported, std::optional<Error> *error);
    /// CONNECT with the format, the server's URL (`url`) and the extra keys; false with the
    /// receiver's refusal as a device-busy, format or connection error.
    bool connectWithFormat(const QVariantMap &format, const QString &url, const QVariantMap &attrs,
                           std::optional<Error> *error);

    /// The CONNECT reply's "error" text as the error the session reports.
    static Error connectError(const QString &text);

private:
    CXCastvaleMessageBus();
    QVariant request(const QVariantMap &payload, const CXCastMessageFilter::Block &block, std::optional<Error> *error);

    std::shared_ptr<CXCastMessageFilter> _logger;
};
