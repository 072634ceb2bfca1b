/*
 * Hands the base class a one-entry address list and the host name as both names, and keeps copies
 * for the overrides.
 */
#include "dezovurodarazar/remote/SVSDodovevazuRemoteForcedConnectionClient.h"

SVSDodovevazuRemoteForcedConnectionClient::SVSDodovevazuRemoteForcedConnectionClient(const QByteArray &address,
                                                                                     const QString &hostname)
    : SVSDodovevazuRemoteConnectionClient(hostname, hostname, {address}), _forcedAddressEnumerator(address),
      _hostname(hostname)
{
}
