#pragma once
/// The receiving application's four system-wide hot keys: show or hide the application,
/// play/pause, next track and previous track. The transport keys go through the controller's
/// remote-control command, so they reach the linked sender or the DACP link; with neither they do
/// nothing. The combinations live in the preferences as a dictionary of portable key-sequence
/// texts under "showHide", "playPause", "next" and "prev".

#include "virirez/FNHotKey2.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class SVSHotkeyController
{
public:
    /// `remoteControlCommand` takes the remote-control protocol's command names.
    explicit SVSHotkeyController(std::function<void(const QString &command)> remoteControlCommand);
    ~SVSHotkeyController();

    QVariantMap plistRepresentation() const;
    /// Anything but a dictionary is ignored; a key that is missing or unreadable clears its key.
    void setPlistRepresentation(const QVariant &representation);

    FNHotKeyCombo hotkeyComboShowHide() const { return _showHideHotKey->hotKeyCombo(); }
    void setHotkeyComboShowHit(const FNHotKeyCombo &combo) { _showHideHotKey->setHotKeyCombo(combo); }
    FNHotKeyCombo hotkeyComboPlayPause() const { return _playpauseHotKey->hotKeyCombo(); }
    void setHotkeyComboPlayPause(const FNHotKeyCombo &combo) { _playpauseHotKey->setHotKeyCombo(combo); }
    FNHotKeyCombo hotkeyComboNext() const { return _nextHotKey->hotKeyCombo(); }
    void setHotkeyComboNext(const FNHotKeyCombo &combo) { _nextHotKey->setHotKeyCombo(combo); }
    FNHotKeyCombo hotkeyComboPrev() const { return _prevHotKey->hotKeyCombo(); }
    void setHotkeyComboPrev(const FNHotKeyCombo &combo) { _prevHotKey->setHotKeyCombo(combo); }

    /// The show/hide key's action: hides the application's windows, or brings them back to the front.
    static void toggleApplicationHidden();

private:
    std::unique_ptr<FNHotKey2> _showHideHotKey;
    std::unique_ptr<FNHotKey2> _playpauseHotKey;
    std::unique_ptr<FNHotKey2> _nextHotKey;
    std::unique_ptr<FNHotKey2> _prevHotKey;
};
