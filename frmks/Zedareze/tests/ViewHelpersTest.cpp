// Resizability from a view's layout rules, which attributes belong to which orientation, the
// order of the walk over a widget tree and its native windows, and remote views where none can be.

#include "Views/KSAUViewHelpers.h"
#include "Views/KSAUViewLayout.h"

#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the view helpers against small widget trees built inside each test. The layout tests
// attach constraints to widgets through KSAUViewLayout::forView and then ask the helpers about the
// tree's root. The ordering tests collect constants or object names as they are reached and
// compare the whole sequence, so a wrong order fails as surely as a missing entry. Tests share
// only the two orientation shorthands and rule(). Each tree hangs from a widget on the stack that
// deletes its children, and a QApplication must exist before the first widget is made.
constexpr auto H = KSAULayoutConstraintOrientationHorizontal;
constexpr auto V = KSAULayoutConstraintOrientationVertical;

// Sets only the items, attributes and priority; other fields, the constant among them, keep the
// struct's defaults. The pins below rely on the default required priority, while fixed sizes are
// built with constantSize.
KSAULayoutConstraint rule(const QWidget *first, int firstAttribute, const QWidget *second, int secondAttribute,
                          float priority = KSAULayoutPriorityRequired)
{
    KSAULayoutConstraint constraint;
    constraint.firstItem = first;
    constraint.firstAttribute = firstAttribute;
    constraint.secondItem = second;
    constraint.secondAttribute = secondAttribute;
    constraint.priority = priority;
    return constraint;
}

} // namespace

TEST(ViewHelpersTest, AttributesBelongToOneOrientationOrNone)
{
    struct Row
    {
        int attribute;
        bool horizontal, vertical;
    };
    // Margin and baseline attributes belong to neither orientation, even those that describe a
    // horizontal or vertical position, such as LeftMargin. The last row, -1, checks that an
    // unlisted value gets false for both rather than falling into one of them.
    const Row rows[] = {
        {KSAULayoutAttributeNotAnAttribute, false, false},
        {KSAULayoutAttributeLeft, true, false},
        {KSAULayoutAttributeRight, true, false},
        {KSAULayoutAttributeTop, false, true},
        {KSAULayoutAttributeBottom, false, true},
        {KSAULayoutAttributeLeading, true, false},
        {KSAULayoutAttributeTrailing, true, false},
        {KSAULayoutAttributeWidth, true, false},
        {KSAULayoutAttributeHeight, false, true},
        {KSAULayoutAttributeCenterX, true, false},
        {KSAULayoutAttributeCenterY, false, true},
        {KSAULayoutAttributeLastBaseline, false, false},
        {KSAULayoutAttributeFirstBaseline, false, false},
        {KSAULayoutAttributeLeftMargin, false, false},
        {KSAULayoutAttributeTrailingMargin, false, false},
        {KSAULayoutAttributeCenterXWithinMargins, false, false},
        {KSAULayoutAttributeCenterYWithinMargins, false, false},
        {-1, false, false},
    };
    // Both orientations are asked for every row, so an attribute claimed by the wrong one, or by
    // both, fails here.
    for (const Row &row : rows) {
        EXPECT_EQ(KSAUViewHelpers::_ksauLayoutAttribute(row.attribute, H), row.horizontal) << row.attribute;
        EXPECT_EQ(KSAUViewHelpers::_ksauLayoutAttribute(row.attribute, V), row.vertical) << row.attribute;
    }
}

TEST(ViewHelpersTest, ResizabilityFollowsRequiredSizesAndContentPriorities)
{
    // Picks the branch of the switch below that installs the rules; a row's name serves only to
    // label failures.
    enum Setup { NoRules, RequiredConstantWidth, PinnedLeftRight, PinnedLeftRightHugging1000, AutoresizingOnly,
                 LowPriorityWidth, PinnedTopBottomCompression1000, ConstantWidthOnChild };
    struct Row
    {
        const char *name;
        Setup setup;
        bool horizontal, vertical;
    };
    const Row rows[] = {
        {"no rules at all", NoRules, true, true},
        // Low hugging and compression resistance change nothing against a required size.
        {"required constant width", RequiredConstantWidth, false, true},
        {"pinned left and right, hugging 250, resistance 750", PinnedLeftRight, true, true},
        {"pinned left and right, hugging 1000", PinnedLeftRightHugging1000, false, true},
        {"autoresizing-mask rules only, even a constant width", AutoresizingOnly, true, true},
        {"a constant width below required", LowPriorityWidth, true, true},
        {"pinned top and bottom, resistance 1000", PinnedTopBottomCompression1000, true, false},
        // A child's own fixed size says nothing about the view's.
        {"a constant width of a child", ConstantWidthOnChild, true, true},
    };
    for (const Row &row : rows) {
        // A fresh view for each row keeps rules and priorities from leaking into the next one.
        QWidget view;
        auto *child = new QWidget(&view);
        // The helpers are later given only the view, so whatever is set on this layout has to be
        // found again through it.
        KSAUViewLayout *layout = KSAUViewLayout::forView(&view);
        switch (row.setup) {
        case NoRules:
            break;
        case RequiredConstantWidth:
            layout->addConstraint(KSAULayoutConstraint::constantSize(&view, KSAULayoutAttributeWidth, 320));
            layout->setContentHuggingPriority(1, H);
            layout->setContentCompressionResistancePriority(1, H);
            break;
        // Raises hugging first, then shares the pins of the next case. The two rows therefore
        // differ in hugging alone: with 250 the pinned view can resize horizontally, with 1000 it
        // can't.
        case PinnedLeftRightHugging1000:
            layout->setContentHuggingPriority(1000, H);
            [[fallthrough]];
        case PinnedLeftRight:
            // The view as second item on one side and as first item on the other.
            layout->addConstraint(rule(child, KSAULayoutAttributeLeft, &view, KSAULayoutAttributeLeft));
            layout->addConstraint(rule(&view, KSAULayoutAttributeRight, child, KSAULayoutAttributeRight));
            break;
        // Without the autoresizing flag, this width would fix the horizontal size just as
        // RequiredConstantWidth does. Hugging is 1000 in both orientations, yet both are still
        // expected to be resizable, because flagged rules don't count.
        case AutoresizingOnly: {
            KSAULayoutConstraint width = KSAULayoutConstraint::constantSize(&view, KSAULayoutAttributeWidth, 320);
            width.isAutoresizingMaskConstraint = true;
            KSAULayoutConstraint top = rule(&view, KSAULayoutAttributeTop, child, KSAULayoutAttributeTop);
            top.isAutoresizingMaskConstraint = true;
            layout->addConstraint(width);
            layout->addConstraint(top);
            layout->setContentHuggingPriority(1000, H);
            layout->setContentHuggingPriority(1000, V);
            break;
        }
        case LowPriorityWidth: {
            KSAULayoutConstraint width = KSAULayoutConstraint::constantSize(&view, KSAULayoutAttributeWidth, 320);
            // Just short of required: the same 320 width that blocks resizing in
            // RequiredConstantWidth no longer does.
            width.priority = 999;
            layout->addConstraint(width);
            break;
        }
        case PinnedTopBottomCompression1000:
            // Hugging is left alone here, so compression resistance by itself must be enough to
            // fix a view pinned at top and bottom.
            layout->setContentCompressionResistancePriority(1000, V);
            layout->addConstraint(rule(child, KSAULayoutAttributeTop, &view, KSAULayoutAttributeTop));
            layout->addConstraint(rule(child, KSAULayoutAttributeBottom, &view, KSAULayoutAttributeBottom));
            // The horizontal resistance is 1000 as well, but nothing holds the view horizontally.
            layout->setContentCompressionResistancePriority(1000, H);
            break;
        case ConstantWidthOnChild:
            KSAUViewLayout::forView(child)->addConstraint(
                KSAULayoutConstraint::constantSize(child, KSAULayoutAttributeWidth, 100));
            break;
        }
        EXPECT_EQ(KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(&view, H), row.horizontal) << row.name;
        EXPECT_EQ(KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(&view, V), row.vertical) << row.name;
        // The combined answer needs both orientations: a fixed width alone, false and true, must
        // give false.
        EXPECT_EQ(KSAUViewHelpers::ksauHasResizableConstraints(&view), row.horizontal && row.vertical) << row.name;
    }
}

TEST(ViewHelpersTest, ARequiredSizeInstalledDeepInTheTreeCounts)
{
    // Rules about the view may sit on any view below it; a required constant height there holds.
    QWidget view;
    auto *child = new QWidget(&view);
    auto *grandchild = new QWidget(child);
    // The rule sits on the grandchild's layout but names the root as its item. It must be matched
    // by the item it constrains, not by the view that holds it.
    KSAUViewLayout::forView(grandchild)->addConstraint(
        KSAULayoutConstraint::constantSize(&view, KSAULayoutAttributeHeight, 200));
    EXPECT_TRUE(KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(&view, H));
    EXPECT_FALSE(KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(&view, V));
}

TEST(ViewHelpersTest, RulesOfTheTreeComeViewFirstThenChildrenDepthFirst)
{
    QWidget view;
    auto *a = new QWidget(&view);
    auto *a1 = new QWidget(a);
    auto *b = new QWidget(&view);
    // Rules are added from the last expected view to the first, so a result in order of insertion
    // (4, 3, 2, 1, 1.5) would fail. Each constant acts as a label for its rule.
    KSAUViewLayout::forView(b)->addConstraint(KSAULayoutConstraint::constantSize(b, KSAULayoutAttributeWidth, 4));
    KSAUViewLayout::forView(a1)->addConstraint(KSAULayoutConstraint::constantSize(a1, KSAULayoutAttributeWidth, 3));
    KSAUViewLayout::forView(a)->addConstraint(KSAULayoutConstraint::constantSize(a, KSAULayoutAttributeWidth, 2));
    KSAUViewLayout::forView(&view)->addConstraint(KSAULayoutConstraint::constantSize(&view, KSAULayoutAttributeWidth, 1));
    KSAUViewLayout::forView(&view)->addConstraint(KSAULayoutConstraint::constantSize(&view, KSAULayoutAttributeHeight, 1.5));

    std::vector<double> constants;
    for (const KSAULayoutConstraint &constraint : KSAUViewHelpers::_ksauConstraintsInViewTree(&view))
        constants.push_back(constraint.constant);
    // The view's own two rules keep the order they were added in, then come a (2), its child a1
    // (3) and finally b (4).
    EXPECT_EQ(constants, (std::vector<double>{1, 1.5, 2, 3, 4}));

    // Raising a child puts it last in stacking order, and its rules with it.
    a->raise();
    constants.clear();
    for (const KSAULayoutConstraint &constraint : KSAUViewHelpers::_ksauConstraintsInViewTree(&view))
        constants.push_back(constraint.constant);
    // Now b (4) precedes a (2), and a1 (3) still follows its parent directly.
    EXPECT_EQ(constants, (std::vector<double>{1, 1.5, 4, 2, 3}));
}

TEST(ViewHelpersTest, TheWalkVisitsEachWidgetThenItsWindowsThenItsChildren)
{
    QWidget root;
    root.setObjectName(QStringLiteral("root"));
    auto *a = new QWidget(&root);
    a->setObjectName(QStringLiteral("a"));
    auto *a1 = new QWidget(a);
    a1->setObjectName(QStringLiteral("a1"));
    auto *b = new QWidget(&root);
    b->setObjectName(QStringLiteral("b"));
    // The root's own native window backs the root (not visited again); a window inside it is.
    root.createWinId();
    // Stops the test at once if there is no handle, since a null parent would make the inner
    // window top-level and the expected order meaningless.
    ASSERT_NE(root.windowHandle(), nullptr);
    // Parented to the root's window, not to the root widget, so the walk must go through the
    // window handle to find it; it isn't among root.children().
    auto *inner = new QWindow(root.windowHandle());
    inner->setObjectName(QStringLiteral("inner"));
    auto *innerChild = new QWindow(inner);
    innerChild->setObjectName(QStringLiteral("innerChild"));

    QStringList visited;
    KSAUTraverseLayers(&root, [&](QObject *object) { visited.append(object->objectName()); });
    // Nested windows are finished before the first child widget: innerChild comes ahead of a.
    EXPECT_EQ(visited, (QStringList{"root", "inner", "innerChild", "a", "a1", "b"}));

    // Walking from a window alone.
    visited.clear();
    // A window given as the starting point is itself visited, unlike the root's backing window in
    // the walk above.
    KSAUTraverseLayers(inner, [&](QObject *object) { visited.append(object->objectName()); });
    EXPECT_EQ(visited, (QStringList{"inner", "innerChild"}));

    // Lowering a child puts it first in stacking order, before its elder sibling.
    b->lower();
    visited.clear();
    KSAUTraverseLayers(&root, [&](QObject *object) { visited.append(object->objectName()); });
    // Only the widgets change places; the root's inner windows still come before them.
    EXPECT_EQ(visited, (QStringList{"root", "inner", "innerChild", "b", "a", "a1"}));
}

TEST(ViewHelpersTest, WithoutAnX11DisplayThereAreNoRemoteViews)
{
    QWidget root;
    auto *plain = new QWidget(&root);
    auto *window = new QWindow;
    // The container takes ownership of the window, so deleting the root cleans up both.
    QWidget *container = QWidget::createWindowContainer(window, &root);
    // Created after the container, so it ends the root's child list. A container replaced by a new
    // widget appended at the end would displace it.
    auto *last = new QWidget(&root);

    // No display that takes in other programs' windows here: nothing is made.
    EXPECT_EQ(KSAUViewHelpers::makeRemoteView(WId(0x1234), &root), nullptr);
    // A container of our own window is not a remote view, and a tree without one is left as it is.
    EXPECT_FALSE(KSAUViewHelpers::isRemoteView(container));
    EXPECT_FALSE(KSAUViewHelpers::isRemoteView(plain));
    // Null is a valid question and gets false.
    EXPECT_FALSE(KSAUViewHelpers::isRemoteView(nullptr));
    // A copy of the child pointers in order, so the comparison below notices a replaced or moved
    // child, not just a changed count.
    const QObjectList before = root.children();
    KSAUViewHelpers::ensureFunctionalRemoteView(&root);
    // Called on the container itself too, so both a search from above and a direct start must
    // leave the tree alone.
    KSAUViewHelpers::ensureFunctionalRemoteView(container);
    EXPECT_EQ(root.children(), before);
    EXPECT_EQ(root.children().last(), last);
}
