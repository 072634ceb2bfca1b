#pragma once
/// The sizes an effect's own view last had, remembered per unit and instance in the standard
/// user defaults under "AULastKnownViewSize", so that a view opens at the size the user left it
/// (and a new instance of the unit at the smallest size any instance of it had). At most 15 are
/// kept per unit, the newest.

#include <QSizeF>
#include <QString>

class KSAUViewSizes
{
public:
    static inline const QString defaultsKey = QStringLiteral("AULastKnownViewSize");
    static constexpr int maximumPerUnit = 15;

    /// The size of this unit and instance; else the smallest remembered for the unit (by area,
    /// the first of equal ones); else zero. Zero for an empty unit identifier.
    static QSizeF lastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID);
    static bool hasLastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID);
    /// Negative sides count as 0; a side of 0 forgets the entry. Nothing is written when the
    /// entry holds that size already.
    static void setLastKnownViewSize(const QSizeF &size, const QString &descriptorUID, const QString &instanceUID);
    static void removeLastKnownViewSizesForDescriptorUID(const QString &descriptorUID);
};
