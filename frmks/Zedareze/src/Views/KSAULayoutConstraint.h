#pragma once
/// One layout rule between two views' edges or sizes, in the numbering effect views are judged
/// by: `first.attribute relation second.attribute + constant` at a priority (1000 is required).
/// Qt's own layouts keep no such rules, so a view's rules live beside it (KSAUViewLayout).

class QWidget;

enum KSAULayoutConstraintOrientation : int {
    KSAULayoutConstraintOrientationHorizontal = 0,
    KSAULayoutConstraintOrientationVertical = 1,
};

enum KSAULayoutAttribute : int {
    KSAULayoutAttributeNotAnAttribute = 0,
    KSAULayoutAttributeLeft = 1,
    KSAULayoutAttributeRight = 2,
    KSAULayoutAttributeTop = 3,
    KSAULayoutAttributeBottom = 4,
    KSAULayoutAttributeLeading = 5,
    KSAULayoutAttributeTrailing = 6,
    KSAULayoutAttributeWidth = 7,
    KSAULayoutAttributeHeight = 8,
    KSAULayoutAttributeCenterX = 9,
    KSAULayoutAttributeCenterY = 10,
    KSAULayoutAttributeLastBaseline = 11,
    KSAULayoutAttributeFirstBaseline = 12,
    KSAULayoutAttributeLeftMargin = 13,
    KSAULayoutAttributeRightMargin = 14,
    KSAULayoutAttributeTopMargin = 15,
    KSAULayoutAttributeBottomMargin = 16,
    KSAULayoutAttributeLeadingMargin = 17,
    KSAULayoutAttributeTrailingMargin = 18,
    KSAULayoutAttributeCenterXWithinMargins = 19,
    KSAULayoutAttributeCenterYWithinMargins = 20,
};

enum KSAULayoutRelation : int {
    KSAULayoutRelationLessThanOrEqual = -1,
    KSAULayoutRelationEqual = 0,
    KSAULayoutRelationGreaterThanOrEqual = 1,
};

inline constexpr float KSAULayoutPriorityRequired = 1000;
inline constexpr float KSAULayoutPriorityDefaultHigh = 750;
inline constexpr float KSAULayoutPriorityDefaultLow = 250;

struct KSAULayoutConstraint
{
    /// The items are compared by identity only and never followed: not owned.
    const QWidget *firstItem = nullptr;
    int firstAttribute = KSAULayoutAttributeNotAnAttribute;
    int relation = KSAULayoutRelationEqual;
    const QWidget *secondItem = nullptr;
    int secondAttribute = KSAULayoutAttributeNotAnAttribute;
    float priority = KSAULayoutPriorityRequired;
    double constant = 0;
    /// Made from a view's old-style resizing flags rather than stated: says nothing about what
    /// the view's content allows.
    bool isAutoresizingMaskConstraint = false;

    /// `item.attribute == constant`, required: a constant width or height.
    static KSAULayoutConstraint constantSize(const QWidget *item, int attribute, double constant)
    {
        KSAULayoutConstraint constraint;
        constraint.firstItem = item;
        constraint.firstAttribute = attribute;
        constraint.constant = constant;
        return constraint;
    }
};
