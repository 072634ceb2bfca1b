/*
 * Carries eight values that are set at construction and afterwards only read through getters, so a
 * changed window is described by a new object. For transfer, encodeWithCoder writes each value
 * under its own key, and the decoder that registerClass puts into XPCClassRegistry reads them back
 * and calls the eight-argument constructor. Comparing two snapshots with operator== tells whether
 * anything in them differs.
 */
#pragma once
/// A snapshot of the client window that shows a hosted interface, sent to the host so that its
/// own window can follow (frame in screen coordinates, level, order, key window, sheet, menu).

#include "Shared/KSAUSecureCoding.h"
#include "xpc/XPCCoding.h"

#include <QRectF>

class KSAUClientWindowState : public XPCObject, public KSAUSecureCoding<KSAUClientWindowState>
{
public:
    static inline const QString className = QStringLiteral("KSAUClientWindowState");

    KSAUClientWindowState() = default;
    // Neighbouring parameters share a type, three bools and then three qint64, so swapped
    // arguments compile without complaint.
    KSAUClientWindowState(const QRectF &frame, qint64 level, bool isLocked, bool attachedSheet, bool trackingMenu,
                          qint64 orderIndex, qint64 windowID, qint64 keyWindowID)
        : m_frame(frame), m_level(level), m_isLocked(isLocked), m_attachedSheet(attachedSheet),
          m_trackingMenu(trackingMenu), m_orderIndex(orderIndex), m_windowID(windowID), m_keyWindowID(keyWindowID) {}

    const QRectF &frame() const { return m_frame; }
    qint64 level() const { return m_level; }
    bool isLocked() const { return m_isLocked; }
    bool attachedSheet() const { return m_attachedSheet; }
    bool trackingMenu() const { return m_trackingMenu; }
    qint64 orderIndex() const { return m_orderIndex; }
    qint64 windowID() const { return m_windowID; }
    qint64 keyWindowID() const { return m_keyWindowID; }

    bool operator==(const KSAUClientWindowState &other) const;

    // Must match the name registerClass registers, since that entry holds the decoder.
    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    static void registerClass();

private:
    QRectF m_frame;
    qint64 m_level = 0;
    bool m_isLocked = false;
    bool m_attachedSheet = false;
    bool m_trackingMenu = false;
    qint64 m_orderIndex = 0;
    qint64 m_windowID = 0;
    qint64 m_keyWindowID = 0;
};
