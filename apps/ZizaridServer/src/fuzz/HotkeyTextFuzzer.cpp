// The hot keys as the preferences file holds them: a dictionary of key-sequence texts read into the
// four keys. Whatever the texts, the keys read back only texts of one key combination each, and
// reading those back gives the same keys.
//
// Input: up to four lines, the texts under "showHide", "playPause", "next" and "prev".

#include "FuzzSupport.h"

#include "SVSHotkeyController.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::startApplication();
    fuzz::Input input(data, size);
    QVariantMap stored;
    for (const char *key : {"showHide", "playPause", "next", "prev"})
        stored.insert(QString::fromLatin1(key), QString::fromUtf8(input.line()));

    SVSHotkeyController keys([](const QString &) {});
    keys.setPlistRepresentation(stored);
    const QVariantMap written = keys.plistRepresentation();
    for (auto it = written.begin(); it != written.end(); ++it) {
        FUZZ_CHECK(it.value().typeId() == QMetaType::QString);
        const FNHotKeyCombo combo = FNHotKeyCombo::hotKeyComboFromPlistRepresentation(it.value());
        FUZZ_CHECK(!combo.isEmpty());
        FUZZ_CHECK(combo.keySequence().count() == 1);
    }
    SVSHotkeyController again([](const QString &) {});
    again.setPlistRepresentation(written);
    FUZZ_CHECK(again.plistRepresentation() == written);
    return 0;
}
