// The effect container's status line, spinner and generic-view decisions.

#include "Views/KSAUViewStatus.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

// Turns the container's state into display decisions, without state of its own: each method works
// from its arguments and the class constants alone. Text, visibility and spinner permission follow
// from the same two descriptor flags, and a missing unit takes precedence over a disabled one in
// the text. For geometry, `layout` picks the font size through the measure it is given and then
// places the frames in the overlay or status rectangle. Passing the measure in keeps the fitting
// independent of real fonts.
QString KSAUViewStatus::statusText(bool descriptorValidOnDisk, bool descriptorEnabled)
{
    if (!descriptorValidOnDisk)
        return missingText;
    if (!descriptorEnabled)
        return disabledText;
    return restartingText;
}

bool KSAUViewStatus::statusVisible(bool descriptorValidOnDisk, bool descriptorEnabled, bool inProcess, bool hasInvalidated,
                                   bool viewShown)
{
    if (!descriptorValidOnDisk || !descriptorEnabled)
        return true;
    return !inProcess && hasInvalidated && !viewShown;
}

bool KSAUViewStatus::spinnerMayStart(bool descriptorValidOnDisk, bool descriptorEnabled, bool hasCurrentError)
{
    return descriptorValidOnDisk && descriptorEnabled && !hasCurrentError;
}

// Each of the first three reasons is enough alone; the VoiceOver preference counts only while
// VoiceOver is on.
bool KSAUViewStatus::_displayGeneric(bool descriptorHasCustomView, bool preferGeneric, bool customViewLoadingFailed,
                                     bool preferGenericVoiceOverUI, bool voiceOverEnabled)
{
    return !descriptorHasCustomView || preferGeneric || customViewLoadingFailed
           || (preferGenericVoiceOverUI && voiceOverEnabled);
}

// The text is captured by value, so the returned function may outlive the argument. The width is
// the text's advance and the height that of a line of the font, whatever the text.
KSAUViewStatus::TextMeasure KSAUViewStatus::systemBoldMeasure(const QString &text)
{
    return [text](double pointSize) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setBold(true);
        font.setPointSizeF(pointSize);
        const QFontMetricsF metrics(font);
        return QSizeF(metrics.horizontalAdvance(text), metrics.height());
    };
}

// For a text 10 points wide per point of size and 150 available, it steps from 18 (180 wide) down
// to 15 (150) and stops. Halves are exact in binary, so the steps do not drift. Size 11 ends the
// loop without being measured, so the result may still be too wide and the caller has to limit the
// width.
double KSAUViewStatus::fittingFontSize(double availableWidth, const TextMeasure &measure)
{
    double size = largestFontSize;
    while (size > smallestFontSize && std::ceil(measure(size).width()) > availableWidth)
        size -= fontSizeStep;
    return std::max(size, smallestFontSize);
}

// For bounds 300 high the rectangle is 264 high with its middle at 150; over a generic view with
// the status line it runs from 84 to 282, with its middle at 183.
QRectF KSAUViewStatus::overlayRect(const QRectF &bounds, bool genericViewShown, bool statusShown)
{
    const double top = genericViewShown && statusShown ? genericTopInset : edgeInset;
    return bounds.adjusted(0, top, 0, -edgeInset);
}

QRectF KSAUViewStatus::statusRect(const QRectF &bounds)
{
    return bounds.adjusted(0, edgeInset, 0, -edgeInset);
}

KSAUViewStatus::Layout KSAUViewStatus::layout(const QRectF &bounds, bool spinnerShown, const QSizeF &spinnerSize,
                                              bool statusShown, bool genericViewShown, const TextMeasure &measure)
{
    Layout result;
    const QRectF overlay = overlayRect(bounds, genericViewShown, statusShown);
    QSizeF statusSize;
    // Without a status line `measure` is not called, the font size stays at 18, and `statusSize`
    // is not used below.
    if (statusShown) {
        double available = bounds.width() - horizontalMargin;
        if (spinnerShown)
            available -= spinnerSize.width() + spinnerGap;
        result.fontSize = fittingFontSize(available, measure);
        const QSizeF fitting = measure(result.fontSize);
        // At the smallest size the text may still be wider than the room, so its frame is cut to
        // it. In very narrow bounds `available` is negative and the width becomes 0.
        statusSize = QSizeF(std::min(std::ceil(fitting.width()), std::max(available, 0.0)), std::ceil(fitting.height()));
    }
    const auto centredIn = [](const QRectF &area, const QSizeF &size) {
        return QRectF(std::round(area.center().x() - size.width() / 2), std::round(area.center().y() - size.height() / 2),
                      size.width(), size.height());
    };
    // In bounds of 400 by 300, with a 32 by 32 spinner and a text of 160 by 20, the row is 32 + 8
    // + 160 = 200 wide and starts at x 100. The spinner goes to (100, 134) and the text to (140,
    // 140).
    if (spinnerShown && statusShown) {
        const double rowWidth = spinnerSize.width() + spinnerGap + statusSize.width();
        const double left = std::round(bounds.center().x() - rowWidth / 2);
        result.spinnerFrame = QRectF(left, std::round(overlay.center().y() - spinnerSize.height() / 2), spinnerSize.width(),
                                     spinnerSize.height());
        result.statusFrame = QRectF(std::round(left + spinnerSize.width() + spinnerGap),
                                    std::round(overlay.center().y() - statusSize.height() / 2), statusSize.width(),
                                    statusSize.height());
    } else if (spinnerShown) {
        result.spinnerFrame = centredIn(overlay, spinnerSize);
    } else if (statusShown) {
        // The line alone ignores the generic view's larger top inset: in bounds 300 high its
        // middle is 150, where a row with the spinner over a generic view has 183.
        result.statusFrame = centredIn(statusRect(bounds), statusSize);
    }
    return result;
}
