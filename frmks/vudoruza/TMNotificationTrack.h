#pragma once
/// Track information from the user info of an application's notification: text values under the
/// keys the application uses. Another program sent it: values of other types are ignored.

#include "vudoruza/TMTrackInformation.h"

#include <QString>
#include <QVariantMap>

struct TMNotificationTrackKeys
{
    const char *name;
    const char *artist;
    const char *album;
    const char *time;
};

/// The information the user info holds; an invalid time is logged as "Invalid song time from
/// `application`: …" and leaves the length unset.
TMTrackInformation TMTrackInformationFromUserInfo(const QVariantMap &userInfo, const TMNotificationTrackKeys &keys, const char *application);
/// The text under `key`: a string, or a number written out; null for anything else.
QString TMUserInfoText(const QVariantMap &userInfo, const char *key);
