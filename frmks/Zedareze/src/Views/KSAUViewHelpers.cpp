// Walks over widget trees, remote views and whether a unit's view can be resized.

#include "Views/KSAUViewHelpers.h"

#include "Views/KSAUViewLayout.h"

#include <QGuiApplication>
#include <QWindow>

namespace {

// Both properties are set by makeRemoteView. The first marks its containers for isRemoteView, the
// second keeps the foreign QWindow within reach for releasing and raising it.
const char kRemoteViewProperty[] = "ksauRemoteView";
const char kRemoteWindowProperty[] = "ksauRemoteWindow";

// Layouts and other plain objects are children too, so only widgets are picked out. The list is a
// copy: a walk over it is not disturbed when a callback restacks or adds siblings, but a sibling
// deleted meanwhile would leave a dangling pointer in it.
QList<QWidget *> childWidgets(const QWidget *widget)
{
    QList<QWidget *> children;
    for (QObject *child : widget->children())
        if (child->isWidgetType())
            children.append(static_cast<QWidget *>(child));
    return children;
}

void collectConstraints(const QWidget *view, QList<KSAULayoutConstraint> *into)
{
    // Looks up without creating, so asking about a tree adds no rule objects to its views.
    if (const KSAUViewLayout *layout = KSAUViewLayout::existingForView(view))
        into->append(layout->constraints());
    for (const QWidget *child : childWidgets(view))
        collectConstraints(child, into);
}

} // namespace

void KSAUTraverseLayers(QObject *object, const std::function<void(QObject *)> &block)
{
    if (!object)
        return;
    if (object->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(object);
        block(widget);
        // The block has already run on the widget here, so it must not delete it. Children it adds
        // are still visited, since they are read afterwards.
        if (QWindow *window = widget->windowHandle())
            KSAUTraverseLayers(window, block);
        for (QWidget *child : childWidgets(widget))
            KSAUTraverseLayers(child, block);
        return;
    }
    if (auto *window = qobject_cast<QWindow *>(object)) {
        // QWidgetWindow is Qt's private class for a widget's native window, hence the test by
        // name. Only the block is skipped: windows below it, such as a foreign one in a window
        // container, are still walked.
        if (!QByteArray(window->metaObject()->className()).contains("QWidgetWindow"))
            block(window);
        for (QObject *child : window->children())
            if (auto *childWindow = qobject_cast<QWindow *>(child))
                KSAUTraverseLayers(childWindow, block);
    }
}

bool KSAUViewHelpers::isRemoteView(const QWidget *view)
{
    // Both tests are needed: the class alone would also match containers around windows of this
    // process. A property that was never set reads as false.
    return view && view->inherits("QWindowContainer") && view->property(kRemoteViewProperty).toBool();
}

QWidget *KSAUViewHelpers::makeRemoteView(WId foreignWindow, QWidget *parent)
{
    // Asking Qt for a foreign window where the platform has none only prints a warning and gives
    // nothing; ask first.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !foreignWindow)
        return nullptr;
    QWindow *window = QWindow::fromWinId(foreignWindow);
    if (!window)
        return nullptr;
    // The container takes ownership of the window, so the pointer stored below is not an owning
    // one.
    QWidget *container = QWidget::createWindowContainer(window, parent);
    container->setProperty(kRemoteViewProperty, true);
    container->setProperty(kRemoteWindowProperty, QVariant::fromValue<QObject *>(window));
    return container;
}

void KSAUViewHelpers::releaseRemoteView(QWidget *container)
{
    if (!container)
        return;
    if (isRemoteView(container)) {
        if (auto *window = qobject_cast<QWindow *>(container->property(kRemoteWindowProperty).value<QObject *>())) {
            // Hidden before it loses its parent, as it would otherwise appear for a moment as a
            // window of its own on the desktop.
            window->hide();
            window->setParent(nullptr);
        }
    }
    // A view that is not remote is deleted as well, just without the handback. Deletion is
    // immediate, so callers must drop their pointers.
    delete container;
}

void KSAUViewHelpers::ensureFunctionalRemoteView(QWidget *view)
{
    if (!view)
        return;
    // The view itself wins over its children; the loop below then stops at once. Deeper
    // descendants are not searched.
    QWidget *remote = isRemoteView(view) ? view : nullptr;
    for (QWidget *child : childWidgets(view)) {
        if (remote)
            break;
        if (isRemoteView(child))
            remote = child;
    }
    if (!remote)
        return;
    // The other process draws into its own native window; anything of ours stacked above it in
    // the window would cover it, so everything on the way up goes on top.
    for (QWidget *widget = remote; widget && !widget->isWindow(); widget = widget->parentWidget())
        widget->raise();
    if (auto *window = qobject_cast<QWindow *>(remote->property(kRemoteWindowProperty).value<QObject *>()))
        window->raise();
}

bool KSAUViewHelpers::_ksauLayoutAttribute(int attribute, KSAULayoutConstraintOrientation orientation)
{
    switch (attribute) {
    case KSAULayoutAttributeLeft:
    case KSAULayoutAttributeRight:
    case KSAULayoutAttributeLeading:
    case KSAULayoutAttributeTrailing:
    case KSAULayoutAttributeWidth:
    case KSAULayoutAttributeCenterX:
        return orientation == KSAULayoutConstraintOrientationHorizontal;
    case KSAULayoutAttributeTop:
    case KSAULayoutAttributeBottom:
    case KSAULayoutAttributeHeight:
    case KSAULayoutAttributeCenterY:
        return orientation == KSAULayoutConstraintOrientationVertical;
    // This includes "not an attribute", so in a rule like width = 300 the empty second side counts
    // for neither orientation.
    default:
        return false;
    }
}

QList<KSAULayoutConstraint> KSAUViewHelpers::_ksauConstraintsInViewTree(const QWidget *view)
{
    QList<KSAULayoutConstraint> constraints;
    if (view)
        collectConstraints(view, &constraints);
    return constraints;
}

// Looks for rules that name the view in this orientation. A required fixed size means not
// resizable, no such rule means resizable, and otherwise the content priorities decide. A null
// view has no rules and so counts as resizable.
bool KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(const QWidget *view, KSAULayoutConstraintOrientation orientation)
{
    const int sizeAttribute =
        orientation == KSAULayoutConstraintOrientationHorizontal ? KSAULayoutAttributeWidth : KSAULayoutAttributeHeight;
    bool concerned = false;
    // The whole tree is read because a rule that names this view may be kept on one of its
    // descendants.
    for (const KSAULayoutConstraint &constraint : _ksauConstraintsInViewTree(view)) {
        if (constraint.isAutoresizingMaskConstraint)
            continue;
        if ((constraint.firstItem == view && _ksauLayoutAttribute(constraint.firstAttribute, orientation))
            || (constraint.secondItem == view && _ksauLayoutAttribute(constraint.secondAttribute, orientation)))
            concerned = true;
        // A required size of its own settles it, whatever else holds.
        if (constraint.priority >= KSAULayoutPriorityRequired && constraint.relation == KSAULayoutRelationEqual
            && constraint.firstItem == view && constraint.firstAttribute == sizeAttribute
            && constraint.secondAttribute == KSAULayoutAttributeNotAnAttribute)
            return false;
    }
    // Without a rule in this orientation the priorities are not consulted, even if they are set to
    // required.
    if (!concerned)
        return true;
    // Either priority at required pins the size. With the defaults, 250 and 750, a view held only
    // by its leading edge stays resizable horizontally.
    return KSAUViewLayout::contentHuggingPriority(view, orientation) < KSAULayoutPriorityRequired
           && KSAUViewLayout::contentCompressionResistancePriority(view, orientation) < KSAULayoutPriorityRequired;
}

bool KSAUViewHelpers::ksauHasResizableConstraints(const QWidget *view)
{
    return ksauHasResizableConstraintsForOrientation(view, KSAULayoutConstraintOrientationHorizontal)
           && ksauHasResizableConstraintsForOrientation(view, KSAULayoutConstraintOrientationVertical);
}
