// A view's layout rules and content priorities, kept beside the view.

#include "Views/KSAUViewLayout.h"

#include <QWidget>

// Parenting to the view is all the bookkeeping there is: the lookups find the object among the
// view's children, and Qt deletes it with the view.
KSAUViewLayout::KSAUViewLayout(QWidget *view)
    : QObject(view)
{
}

KSAUViewLayout *KSAUViewLayout::forView(QWidget *view)
{
    if (!view)
        return nullptr;
    // Limited to direct children, since a deeper search could return the rules of a nested view.
    if (auto *existing = view->findChild<KSAUViewLayout *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new KSAUViewLayout(view);
}

const KSAUViewLayout *KSAUViewLayout::existingForView(const QWidget *view)
{
    return view ? view->findChild<const KSAUViewLayout *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

float KSAUViewLayout::contentHuggingPriorityForOrientation(KSAULayoutConstraintOrientation orientation) const
{
    // The comparison serves as the index: horizontal gives 0, vertical 1. All four accessors rely
    // on this order.
    return m_hugging[orientation == KSAULayoutConstraintOrientationVertical];
}

void KSAUViewLayout::setContentHuggingPriority(float priority, KSAULayoutConstraintOrientation orientation)
{
    m_hugging[orientation == KSAULayoutConstraintOrientationVertical] = priority;
}

float KSAUViewLayout::contentCompressionResistancePriorityForOrientation(KSAULayoutConstraintOrientation orientation) const
{
    return m_compressionResistance[orientation == KSAULayoutConstraintOrientationVertical];
}

void KSAUViewLayout::setContentCompressionResistancePriority(float priority, KSAULayoutConstraintOrientation orientation)
{
    m_compressionResistance[orientation == KSAULayoutConstraintOrientationVertical] = priority;
}

float KSAUViewLayout::contentHuggingPriority(const QWidget *view, KSAULayoutConstraintOrientation orientation)
{
    const KSAUViewLayout *layout = existingForView(view);
    // The fallback equals the member's initial value, so the answer stays the same when forView
    // later makes the object.
    return layout ? layout->contentHuggingPriorityForOrientation(orientation) : KSAULayoutPriorityDefaultLow;
}

float KSAUViewLayout::contentCompressionResistancePriority(const QWidget *view, KSAULayoutConstraintOrientation orientation)
{
    const KSAUViewLayout *layout = existingForView(view);
    // Here too the fallback matches the initial value, and asking creates nothing.
    return layout ? layout->contentCompressionResistancePriorityForOrientation(orientation) : KSAULayoutPriorityDefaultHigh;
}
