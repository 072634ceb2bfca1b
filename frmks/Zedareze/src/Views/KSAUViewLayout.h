#pragma once
/// The layout rules installed on one view and how strongly its content keeps to its own size in
/// each orientation (hugging: not to grow; compression resistance: not to shrink). Kept as a
/// child object of the view, so it lives and dies with it.

#include "Views/KSAULayoutConstraint.h"

#include <QList>
#include <QObject>

class QWidget;

class KSAUViewLayout : public QObject
{
    Q_OBJECT
public:
    /// The view's rules, made (empty, default priorities) on first use.
    static KSAUViewLayout *forView(QWidget *view);
    /// The view's rules when it has any made; nullptr otherwise.
    static const KSAUViewLayout *existingForView(const QWidget *view);

    QList<KSAULayoutConstraint> constraints() const { return m_constraints; }
    void addConstraint(const KSAULayoutConstraint &constraint) { m_constraints.append(constraint); }
    void removeAllConstraints() { m_constraints.clear(); }

    /// 250 unless set, as for any plain view.
    float contentHuggingPriorityForOrientation(KSAULayoutConstraintOrientation orientation) const;
    void setContentHuggingPriority(float priority, KSAULayoutConstraintOrientation orientation);
    /// 750 unless set.
    float contentCompressionResistancePriorityForOrientation(KSAULayoutConstraintOrientation orientation) const;
    void setContentCompressionResistancePriority(float priority, KSAULayoutConstraintOrientation orientation);

    /// The same for a view that has no rules made.
    static float contentHuggingPriority(const QWidget *view, KSAULayoutConstraintOrientation orientation);
    static float contentCompressionResistancePriority(const QWidget *view, KSAULayoutConstraintOrientation orientation);

private:
    explicit KSAUViewLayout(QWidget *view);

    QList<KSAULayoutConstraint> m_constraints;
    float m_hugging[2] = {KSAULayoutPriorityDefaultLow, KSAULayoutPriorityDefaultLow};
    float m_compressionResistance[2] = {KSAULayoutPriorityDefaultHigh, KSAULayoutPriorityDefaultHigh};
};
