/*
 * Holds two independent resize permissions as a small value that can be archived and compared. The
 * flags are fixed by the constructor and have no setters; encodeWithCoder writes them and the
 * factory installed by registerClass builds a new object from them on the other side.
 */
#pragma once
/// Whether the client may resize a hosted view, horizontally and vertically.

#include "Shared/KSAUSecureCoding.h"
#include "xpc/XPCCoding.h"

class KSAUViewSizingPolicy : public XPCObject, public KSAUSecureCoding<KSAUViewSizingPolicy>
{
public:
    static inline const QString className = QStringLiteral("KSAUViewSizingPolicy");

    /// Both directions fixed: the policy wherever none is given.
    KSAUViewSizingPolicy() = default;
    KSAUViewSizingPolicy(bool canResizeHorizontally, bool canResizeVertically)
        : m_canResizeHorizontally(canResizeHorizontally), m_canResizeVertically(canResizeVertically) {}

    bool canResizeHorizontally() const { return m_canResizeHorizontally; }
    bool canResizeVertically() const { return m_canResizeVertically; }
    // Compares the flags and not the objects' identity, so a decoded policy equals the one it was
    // made from.
    bool operator==(const KSAUViewSizingPolicy &other) const
    {
        return m_canResizeHorizontally == other.m_canResizeHorizontally &&
               m_canResizeVertically == other.m_canResizeVertically;
    }

    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    static void registerClass();

private:
    bool m_canResizeHorizontally = false;
    bool m_canResizeVertically = false;
};
