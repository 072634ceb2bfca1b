#pragma once
/// System-wide hot keys: a key combination (`FNHotKeyCombo`, kept in preferences as portable
/// key-sequence text) and a hot key (`FNHotKey2`) that runs its block on the main thread whenever
/// the combination is pressed, whichever application has the keyboard.
///
/// On X11 a combination is a key grab on the root window, made once for each state of NumLock and
/// CapsLock so that those locks do not hide the press. Wayland lets no client grab keys: there the
/// hot keys are never registered, and that is said once in the log.

#include <QKeySequence>
#include <QVariant>

#include <functional>
#include <memory>

class FNHotKeyCombo
{
public:
    FNHotKeyCombo() = default;
    /// The first combination of the sequence (a hot key is one press).
    explicit FNHotKeyCombo(const QKeySequence &sequence);

    bool isEmpty() const { return m_combination == QKeyCombination(); }
    QKeyCombination keyCombination() const { return m_combination; }
    QKeySequence keySequence() const { return isEmpty() ? QKeySequence() : QKeySequence(m_combination); }
    /// The portable text ("Ctrl+Alt+P"); an invalid value for an empty combination.
    QVariant plistRepresentation() const;
    /// Empty for anything but a string of a key combination.
    static FNHotKeyCombo hotKeyComboFromPlistRepresentation(const QVariant &representation);

    bool operator==(const FNHotKeyCombo &other) const = default;

private:
    QKeyCombination m_combination;
};

class FNHotKey2
{
public:
    explicit FNHotKey2(std::function<void()> block);
    ~FNHotKey2();
    FNHotKey2(const FNHotKey2 &) = delete;
    FNHotKey2 &operator=(const FNHotKey2 &) = delete;

    const FNHotKeyCombo &hotKeyCombo() const { return m_combo; }
    /// Releases the previous combination and registers this one (none for an empty one).
    void setHotKeyCombo(const FNHotKeyCombo &combo);
    /// Whether the combination is registered with the display.
    bool isRegistered() const { return m_registered; }

    /// Whether this session's display lets applications register hot keys (X11 does, Wayland does
    /// not).
    static bool areHotKeysAvailable();

private:
    friend class FNHotKeyCenter;
    std::function<void()> m_block;
    FNHotKeyCombo m_combo;
    bool m_registered = false;
};
