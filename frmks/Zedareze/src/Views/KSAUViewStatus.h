#pragma once
/// What an effect container shows instead of, or over, the unit's interface: which status line
/// (missing, disabled, or a host service that restarts) and when it is shown, when the spinner may
/// run, when the generic parameter view stands in for the unit's own, and where spinner and status
/// line go and at which font size the line fits. Decisions only: the container applies them.

#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>

class KSAUViewStatus
{
public:
    static inline const QString missingText = QStringLiteral("⚠️ Audio Component Missing");
    static inline const QString disabledText = QStringLiteral("⚠️ Audio Component Disabled");
    static inline const QString restartingText = QStringLiteral("Hosting Service Restarting ...");

    static constexpr double largestFontSize = 18;
    static constexpr double smallestFontSize = 11;
    static constexpr double fontSizeStep = 0.5;
    /// Kept clear of the container's sides in all (16 a side).
    static constexpr double horizontalMargin = 32;
    static constexpr double spinnerGap = 8;
    static constexpr double edgeInset = 18;
    /// Above a generic view the overlay keeps clear of its top rows.
    static constexpr double genericTopInset = 84;

    /// What the line says about the unit.
    static QString statusText(bool descriptorValidOnDisk, bool descriptorEnabled);
    /// Shown for a missing or disabled unit, and for a unit in a host service whose connection
    /// was lost while no interface is shown. The interface is hidden while the line shows.
    static bool statusVisible(bool descriptorValidOnDisk, bool descriptorEnabled, bool inProcess, bool hasInvalidated,
                              bool viewShown);
    /// A spinner for a unit that cannot load would spin for ever.
    static bool spinnerMayStart(bool descriptorValidOnDisk, bool descriptorEnabled, bool hasCurrentError);
    /// Whether the generic parameter view stands in for the unit's own.
    static bool _displayGeneric(bool descriptorHasCustomView, bool preferGeneric, bool customViewLoadingFailed,
                                bool preferGenericVoiceOverUI, bool voiceOverEnabled);

    /// The size the status text takes at a point size of the bold system font.
    using TextMeasure = std::function<QSizeF(double pointSize)>;
    /// The bold system font's measure of `text`.
    static TextMeasure systemBoldMeasure(const QString &text);

    /// The largest size from 18 down in steps of 0.5 at which the text, its width rounded up,
    /// fits `availableWidth`; 11 when none does.
    static double fittingFontSize(double availableWidth, const TextMeasure &measure);

    struct Layout
    {
        double fontSize = largestFontSize;
        QRectF spinnerFrame;
        QRectF statusFrame;
    };
    /// Where spinner and status line go in `bounds` (top-left origin): together in one row
    /// (spinner, gap, text) centred on the middle and vertically in the overlay rectangle; the
    /// spinner alone centred in the overlay rectangle; the line alone centred in the status
    /// rectangle. Origins are whole points. A frame not shown is empty.
    static Layout layout(const QRectF &bounds, bool spinnerShown, const QSizeF &spinnerSize, bool statusShown,
                         bool genericViewShown, const TextMeasure &measure);
    /// The bounds less 18 at the bottom and 18 at the top, or 84 at the top over a generic view
    /// with its status line showing.
    static QRectF overlayRect(const QRectF &bounds, bool genericViewShown, bool statusShown);
    /// The bounds less 18 at the top and bottom.
    static QRectF statusRect(const QRectF &bounds);
};
