// System-wide hot keys through X11 key grabs on the toolkit's display connection.

#include "virirez/FNHotKey2.h"

#include "virirez/FNLogError.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <vector>

namespace {

// Null without a GUI application or on a platform other than X11; callers test for that.
xcb_connection_t *x11Connection()
{
    auto *application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return application ? application->connection() : nullptr;
}

/// The X key symbol of a key, or 0 for one this layer does not know.
xcb_keysym_t keysymForKey(Qt::Key key)
{
    // Letters become lower-case symbols, so Key_C gives 'c'. This has to come before the next
    // range, which includes the letters and would return them in upper case.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return xcb_keysym_t('a' + (key - Qt::Key_A));
    // In this range Qt's key codes and the X key symbols are both the ASCII codes.
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return xcb_keysym_t(key);
    // Function keys are consecutive in both numberings: F5 gives 0xffbe + 4 = 0xffc2.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return xcb_keysym_t(0xffbe + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_MediaPlay: return 0x1008ff14;
    case Qt::Key_MediaTogglePlayPause: return 0x1008ff14;
    case Qt::Key_MediaStop: return 0x1008ff15;
    case Qt::Key_MediaPrevious: return 0x1008ff16;
    case Qt::Key_MediaNext: return 0x1008ff17;
    case Qt::Key_MediaPause: return 0x1008ff31;
    default: return 0;
    }
}

// Alt is taken as Mod1 and Meta as Mod4. Other Qt modifiers, such as the keypad one, are dropped.
uint16_t modifierMask(Qt::KeyboardModifiers modifiers)
{
    uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

// NumLock is Mod2 on every common keyboard map; CapsLock is Lock.
constexpr uint16_t kNumLock = XCB_MOD_MASK_2;
// A grab matches the modifier state exactly, so each lock state needs its own. Grabbing and
// ungrabbing walk this same list, and nativeEventFilter strips the same two bits from a press.
constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, kNumLock, uint16_t(kNumLock | XCB_MOD_MASK_LOCK)};

} // namespace

/// The grabs of this process and the filter that turns their presses into blocks.
class FNHotKeyCenter final : public QAbstractNativeEventFilter
{
public:
    static FNHotKeyCenter &shared()
    {
        static FNHotKeyCenter *center = new FNHotKeyCenter; // lives as long as the display
        return *center;
    }

    // Answers true only when all the lock variants are grabbed and the entry is in m_grabs; a
    // failure leaves no entry behind. The combination is read from the hot key, so it must be set
    // before the call.
    bool registerHotKey(FNHotKey2 *hotKey)
    {
        xcb_connection_t *connection = x11Connection();
        if (!connection) {
            static bool said = false;
            if (!said) {
                said = true;
                FNLogError(QStringLiteral("Global hot keys are not available on this display (%1): only X11 lets "
                                          "applications register them.")
                               .arg(QGuiApplication::platformName()));
            }
            return false;
        }
        // Installed once, by the first registration that has an X11 connection, and kept even when
        // no grab is left.
        if (!m_filterInstalled) {
            QCoreApplication::instance()->installNativeEventFilter(this);
            m_filterInstalled = true;
        }
        const QKeyCombination combination = hotKey->m_combo.keyCombination();
        const xcb_keysym_t keysym = keysymForKey(combination.key());
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(connection);
        // The result is an allocated list ending in 0, or null when no key carries the symbol, so
        // code is 0 in either empty case. Only the first key code is grabbed.
        xcb_keycode_t *codes = keysym ? xcb_key_symbols_get_keycode(symbols, keysym) : nullptr;
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
        if (code == 0) {
            FNLogError(QStringLiteral("The hot key %1 has no key on this keyboard.")
                           .arg(hotKey->m_combo.keySequence().toString(QKeySequence::PortableText)));
            return false;
        }
        const uint16_t modifiers = modifierMask(combination.keyboardModifiers());
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        bool granted = true;
        // Each check waits for the server's answer, so a refusal is known before the hot key is
        // reported as registered. The loop goes on after a refusal; the cleanup below covers every
        // variant.
        for (const uint16_t variant : kLockVariants) {
            xcb_generic_error_t *error = xcb_request_check(
                connection, xcb_grab_key_checked(connection, 1, root, uint16_t(modifiers | variant), code,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            if (error) {
                granted = false; // another client holds it
                std::free(error);
            }
        }
        if (!granted) {
            // Some variants may have been granted before or after the refused one. Ungrabbing does
            // not touch a grab held by another client.
            ungrab(connection, code, modifiers);
            FNLogError(QStringLiteral("The hot key %1 is taken by another application.")
                           .arg(hotKey->m_combo.keySequence().toString(QKeySequence::PortableText)));
            return false;
        }
        // The code and modifiers are stored so that release names exactly what was grabbed,
        // without another keyboard lookup.
        m_grabs.push_back({hotKey, code, modifiers});
        return true;
    }

    void unregisterHotKey(FNHotKey2 *hotKey)
    {
        const auto it = std::find_if(m_grabs.begin(), m_grabs.end(), [&](const Grab &g) { return g.hotKey == hotKey; });
        if (it == m_grabs.end())
            return;
        // Copied because erasing invalidates the iterator, and the values are still needed for the
        // ungrab.
        const Grab grab = *it;
        m_grabs.erase(it);
        if (xcb_connection_t *connection = x11Connection())
            ungrab(connection, grab.code, grab.modifiers);
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The top bit only marks events sent by another client, so it is masked off before the
        // comparison.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
            return false;
        const auto *press = static_cast<const xcb_key_press_event_t *>(message);
        // Drops both lock bits and, with 0xff, the pointer button bits above the eight modifiers.
        // Ctrl+Alt with NumLock on arrives as 0x04 + 0x08 + 0x10 = 0x1c and becomes 0x0c, the
        // value stored in the grab.
        const uint16_t modifiers = press->state & uint16_t(~(kNumLock | XCB_MOD_MASK_LOCK)) & 0xff;
        for (const Grab &grab : m_grabs) {
            if (grab.code == press->detail && grab.modifiers == modifiers) {
                // Run after the event is handled: the block may change the grabs.
                FNHotKey2 *hotKey = grab.hotKey;
                QTimer::singleShot(0, qApp, [this, hotKey] {
                    // The hot key may have been unregistered or destroyed since the press, so the
                    // pointer is only compared until it is found among the grabs.
                    if (std::any_of(m_grabs.begin(), m_grabs.end(), [&](const Grab &g) { return g.hotKey == hotKey; }))
                        hotKey->m_block();
                });
                // Stops the toolkit from handling the press as ordinary input.
                return true;
            }
        }
        return false;
    }

private:
    struct Grab
    {
        FNHotKey2 *hotKey;
        xcb_keycode_t code;
        uint16_t modifiers;
    };
    static void ungrab(xcb_connection_t *connection, xcb_keycode_t code, uint16_t modifiers)
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        for (const uint16_t variant : kLockVariants)
            xcb_ungrab_key(connection, code, root, uint16_t(modifiers | variant));
        // These requests wait for no reply, so without the flush they could stay in the output
        // buffer and the keys would remain grabbed.
        xcb_flush(connection);
    }

    // The pointers are not owned; each hot key takes its entry out before it dies or changes its
    // combination.
    std::vector<Grab> m_grabs;
    bool m_filterInstalled = false;
};

FNHotKeyCombo::FNHotKeyCombo(const QKeySequence &sequence)
{
    // Returning here leaves the combination empty, which setHotKeyCombo takes as nothing to
    // register.
    if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown || sequence[0].key() == Qt::Key(0))
        return;
    // Only a combination that its stored text reads back as: any other would be lost the next
    // time the preferences are read.
    const QKeyCombination combination = sequence[0];
    const QKeySequence back =
        QKeySequence::fromString(QKeySequence(combination).toString(QKeySequence::PortableText), QKeySequence::PortableText);
    if (back.count() == 1 && back[0] == combination)
        m_combination = combination;
}

QVariant FNHotKeyCombo::plistRepresentation() const
{
    if (isEmpty())
        return {};
    return keySequence().toString(QKeySequence::PortableText);
}

FNHotKeyCombo FNHotKeyCombo::hotKeyComboFromPlistRepresentation(const QVariant &representation)
{
    if (representation.typeId() != QMetaType::QString)
        return {};
    return FNHotKeyCombo(QKeySequence::fromString(representation.toString(), QKeySequence::PortableText));
}

FNHotKey2::FNHotKey2(std::function<void()> block) : m_block(std::move(block)) {}

// Removes the grab, so that neither the center nor a press already queued reaches the destroyed
// object.
FNHotKey2::~FNHotKey2()
{
    if (m_registered)
        FNHotKeyCenter::shared().unregisterHotKey(this);
}

// The old grab goes first, and m_combo is set before registering because registerHotKey reads it.
// If registration fails the new combination is still kept, with isRegistered() false; setting it
// again makes another attempt.
void FNHotKey2::setHotKeyCombo(const FNHotKeyCombo &combo)
{
    if (m_registered)
        FNHotKeyCenter::shared().unregisterHotKey(this);
    m_registered = false;
    m_combo = combo;
    if (!m_combo.isEmpty())
        m_registered = FNHotKeyCenter::shared().registerHotKey(this);
}

bool FNHotKey2::areHotKeysAvailable()
{
    return x11Connection() != nullptr;
}
