#pragma once
/// The three places an application can show itself on the desktop, as one group of radio buttons
/// whose ids are the preference's values: 0 the taskbar and the tray, 1 the taskbar only, 2 the
/// tray only. Each button is named "mAppIconLocation<id>".

class QButtonGroup;
class QBoxLayout;
class QObject;

/// Adds the three buttons to `layout`; the group belongs to `owner`.
QButtonGroup *RRMakeAppIconLocationMatrix(QObject *owner, QBoxLayout *layout);
