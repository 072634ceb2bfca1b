#pragma once
/// Reverse HTTP on an outgoing connection: asks the peer with "POST /reverse" to turn the
/// connection round, and once the peer agrees (101, "Upgrade: PTTH/1.0"), the peer sends the
/// requests and this end answers them. Whoever observes the upgrade notification takes the
/// connection over; later messages pass through `didReceiveMessage`.

#include "vadedeza/HWHTTPConnectionDelegate.h"

inline const QString HWReverseHTTPDidUpgradeConnectionNotification =
    QStringLiteral("HWReverseHTTPDidUpgradeConnectionNotification");

enum HWHTTPReverseHTTPStatus : qint32 {
    HWHTTPReverseHTTPStatusInitial = 0,
    HWHTTPReverseHTTPStatusRequestWritten = 1,
    HWHTTPReverseHTTPStatusUpgraded = 2,
    HWHTTPReverseHTTPStatusFailed = 3,
};

class HWReverseHTTP : public HWHTTPConnectionDelegate
{
public:
    HWHTTPReverseHTTPStatus status() const { return m_status; }

    void connectionWriteStreamEventOpenCompleted(KS_HWConnection *connection) override;
    void connectionWriteStreamDidWriteDataWithUUID(KS_HWConnection *connection, const QString &uuid) override;
    bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message) override;

private:
    HWHTTPReverseHTTPStatus m_status = HWHTTPReverseHTTPStatusInitial;
};
