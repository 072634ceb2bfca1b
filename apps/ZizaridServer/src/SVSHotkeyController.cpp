// The receiving application's global hot keys.

#include "SVSHotkeyController.h"

#include "dorovirivev/DodovevazuVocabulary.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

namespace {

// These texts are the keys in the saved dictionary, written by plistRepresentation() and read back
// by setPlistRepresentation(). If one changes, a combination saved under the old text counts as
// missing when it is loaded.
const QString kShowHide = QStringLiteral("showHide");
const QString kPlayPause = QStringLiteral("playPause");
const QString kNext = QStringLiteral("next");
const QString kPrev = QStringLiteral("prev");

/// The windows the show/hide key hid, to bring back.
QList<QPointer<QWindow>> &hiddenWindows()
{
    // A function-local static because toggleApplicationHidden() is static and has no object to
    // keep the list in. QPointer turns null when a window is destroyed while hidden, so no
    // dangling pointer is left behind.
    static QList<QPointer<QWindow>> windows;
    return windows;
}

} // namespace

SVSHotkeyController::SVSHotkeyController(std::function<void(const QString &command)> remoteControlCommand)
{
    _showHideHotKey = std::make_unique<FNHotKey2>([] { toggleApplicationHidden(); });
    // Captured by value: the parameter is gone once the constructor returns, while the key can
    // fire at any later time. The function must not be empty, since calling an empty std::function
    // throws.
    _playpauseHotKey = std::make_unique<FNHotKey2>([remoteControlCommand] { remoteControlCommand(SVDodovevazuPlayPause); });
    _nextHotKey = std::make_unique<FNHotKey2>([remoteControlCommand] { remoteControlCommand(SVDodovevazuNextTrack); });
    _prevHotKey = std::make_unique<FNHotKey2>([remoteControlCommand] { remoteControlCommand(SVDodovevazuPreviousTrack); });
}

SVSHotkeyController::~SVSHotkeyController() = default;

QVariantMap SVSHotkeyController::plistRepresentation() const
{
    QVariantMap representation;
    const std::pair<const QString &, const FNHotKey2 &> keys[] = {
        {kShowHide, *_showHideHotKey}, {kPlayPause, *_playpauseHotKey}, {kNext, *_nextHotKey}, {kPrev, *_prevHotKey}};
    for (const auto &[name, hotKey] : keys) {
        const QVariant value = hotKey.hotKeyCombo().plistRepresentation();
        // A combination without a valid representation is left out, and its absence clears that
        // key again on loading.
        if (value.isValid())
            representation.insert(name, value);
    }
    return representation;
}

void SVSHotkeyController::setPlistRepresentation(const QVariant &representation)
{
    if (representation.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap map = representation.toMap();
    setHotkeyComboShowHit(FNHotKeyCombo::hotKeyComboFromPlistRepresentation(map.value(kShowHide)));
    setHotkeyComboPlayPause(FNHotKeyCombo::hotKeyComboFromPlistRepresentation(map.value(kPlayPause)));
    setHotkeyComboNext(FNHotKeyCombo::hotKeyComboFromPlistRepresentation(map.value(kNext)));
    setHotkeyComboPrev(FNHotKeyCombo::hotKeyComboFromPlistRepresentation(map.value(kPrev)));
}

void SVSHotkeyController::toggleApplicationHidden()
{
    QList<QPointer<QWindow>> visible;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        // Windows the window manager does not manage (the tray's icon among them) stay.
        const bool managed = (window->type() == Qt::Window || window->type() == Qt::Dialog)
                             && !(window->flags() & Qt::BypassWindowManagerHint);
        if (window->isVisible() && managed)
            visible << window;
    }
    // One visible managed window is enough to make this press hide; windows come back only when
    // none is showing.
    if (!visible.isEmpty()) {
        for (const auto &window : visible)
            window->hide();
        hiddenWindows() = visible;
        return;
    }
    // The list is emptied after this loop, so a further press with nothing visible and nothing
    // remembered does nothing.
    for (const auto &window : std::as_const(hiddenWindows())) {
        if (window) {
            window->show();
            window->raise();
            window->requestActivate();
        }
    }
    hiddenWindows().clear();
}
