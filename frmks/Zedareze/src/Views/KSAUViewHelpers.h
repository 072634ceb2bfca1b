#pragma once
/// What the effect container and the hosted-interface controller ask of any view: a walk over a
/// view tree with the native windows it holds, whether a view shows another process's window and
/// keeping such a view visible in its window, and whether a unit's view can be resized, judged
/// from its layout rules (KSAUViewLayout).

#include "Views/KSAULayoutConstraint.h"

#include <QList>
#include <QWidget>

#include <functional>

class QObject;
class QWindow;

/// Depth first, each node before its children. A widget: the widget, then its native window when
/// it has one, then each child widget in stacking order (bottom first). A window: the window
/// unless it is merely the native backing of a widget (already visited as that widget), then each
/// child window in order.
void KSAUTraverseLayers(QObject *object, const std::function<void(QObject *)> &block);

class KSAUViewHelpers
{
public:
    /// A container showing a window of another process, made by `makeRemoteView`.
    static bool isRemoteView(const QWidget *view);
    /// A container in `parent` that shows the X11 window `foreignWindow` of another process;
    /// nullptr where the display cannot take in another program's windows (no X11 display).
    static QWidget *makeRemoteView(WId foreignWindow, QWidget *parent = nullptr);
    /// Gives the other process's window back to the display's root, unmapped, and deletes the
    /// container. Deleting a container alone leaves the foreign window inside our native window,
    /// where the X server destroys it with ours: its owner would then fail on a window it never
    /// destroyed.
    static void releaseRemoteView(QWidget *container);
    /// Brings the remote view (the view itself, else its first direct child that is one) above
    /// everything else of its window: the view and each of its ancestors are raised among their
    /// siblings, and the foreign window among the native windows. Nothing without a remote view.
    static void ensureFunctionalRemoteView(QWidget *view);

    /// Whether the view's rules leave it free to change size in `orientation`.
    static bool ksauHasResizableConstraintsForOrientation(const QWidget *view, KSAULayoutConstraintOrientation orientation);
    /// Resizable in both orientations.
    static bool ksauHasResizableConstraints(const QWidget *view);

    /// The view's own rules, then those of every child widget, depth first in stacking order.
    static QList<KSAULayoutConstraint> _ksauConstraintsInViewTree(const QWidget *view);
    /// Left, right, leading, trailing, width and centre x are horizontal; top, bottom, height and
    /// centre y vertical; nothing else (baselines, margins) is either.
    static bool _ksauLayoutAttribute(int attribute, KSAULayoutConstraintOrientation orientation);
};
