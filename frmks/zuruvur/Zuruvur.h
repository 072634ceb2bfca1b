#pragma once
/// Zuruvur: a window that browses every DNS-SD service type of the local domain and every service
/// of each type, and shows the selected service resolved, with its TXT record kept current. It
/// opens two seconds after the debug channel "Bonjour" is switched on (`NPDebugLogger`).

#include <QString>

/// Posted by an `NPNetService` (the object) when its service resolved, and when its TXT record
/// changed; no user info.
inline const QString NPNetServiceDidResolveNotification = QStringLiteral("NPNetServiceDidResolveNotification");
inline const QString NPNetServiceDidUpdateTXTRecordNotification =
    QStringLiteral("NPNetServiceDidUpdateTXTRecordNotification");

/// Posted by an `NPNetServiceBrowserDelegate` (the object). The type notifications carry the type
/// string under `NPNetServiceBrowserDelegateServiceTypeUserInfoKey`.
inline const QString NPNetServiceBrowserDelegateServicesDidChangeNotification =
    QStringLiteral("NPNetServiceBrowserDelegateServicesDidChangeNotification");
inline const QString NPNetServiceBrowserDelegateDidAddServiceTypeNotification =
    QStringLiteral("NPNetServiceBrowserDelegateDidAddServiceTypeNotification");
inline const QString NPNetServiceBrowserDelegateDidRemoveServiceTypeNotification =
    QStringLiteral("NPNetServiceBrowserDelegateDidRemoveServiceTypeNotification");
inline const QString NPNetServiceBrowserDelegateServiceTypeUserInfoKey =
    QStringLiteral("NPNetServiceBrowserDelegateServiceTypeUserInfoKey");

/// The key the services of a type are sorted by.
inline const QString NPNetServiceSortDescriptorKey = QStringLiteral("serviceName");

/// The debug channel every browser and service callback writes to.
inline const QString NPBonjourChannel = QStringLiteral("Bonjour");
