// Coding shared by the values that cross to the host services.

#include "Shared/KSAUValueCoding.h"

#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUInitialState.h"
#include "Shared/KSAUParameterCoding.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "xpc/XPCError.h"

#include <cmath>
#include <mutex>

void KSAUEncodeRect(XPCKeyedArchiver &coder, const QRectF &rect, const QString &key)
{
    // The four numbers carry no names, so their order here must match the order in which
    // KSAUDecodeRect reads them.
    coder.encodeObject(QVariantList{rect.x(), rect.y(), rect.width(), rect.height()}, key);
}

QRectF KSAUDecodeRect(XPCKeyedUnarchiver &coder, const QString &key)
{
    if (!coder.containsValueForKey(key))
        return {};
    const QVariant value = coder.decodeObjectForKey(key);
    const QVariantList list = value.toList();
    double numbers[4] = {};
    // Once good turns false the loop stops, and list.at(i) is reached only when the list is known
    // to have four entries.
    bool good = value.typeId() == QMetaType::QVariantList && list.size() == 4;
    for (int i = 0; good && i < 4; ++i) {
        bool ok = false;
        numbers[i] = list.at(i).toDouble(&ok);
        // NaN and infinities convert without error, so they need a test of their own before they
        // can reach geometry code.
        good = ok && std::isfinite(numbers[i]);
    }
    // The zero rectangle is also the answer for an absent key, so a caller must look at
    // coder.error() to tell the two apart.
    if (!good) {
        coder.failWithError(XPCError(NSCoderReadCorruptError, QStringLiteral("%1 is not a rectangle").arg(key)));
        return {};
    }
    return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

bool KSAURequireKey(XPCKeyedUnarchiver &coder, const QString &className, const QString &key)
{
    if (coder.containsValueForKey(key))
        return true;
    coder.failWithError(XPCError(NSCoderReadCorruptError, QStringLiteral("%1 without %2").arg(className, key)));
    return false;
}

void KSAUForceLinkSwiftClasses()
{
    static std::once_flag once;
    // call_once makes a concurrent caller wait until the whole list is registered, so no thread
    // returns from here with only some of the classes known.
    std::call_once(once, [] {
        KSAUViewSizingPolicy::registerClass();
        KSAUClientWindowState::registerClass();
        KSAUServiceWindowInitialState::registerClass();
        KSAUSecureEvent::registerClass();
        KSAURegisterParameterClasses();
        KSAUInitialState::registerClass();
    });
}
