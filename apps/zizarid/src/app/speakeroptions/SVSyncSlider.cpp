/*
 * Stores the offset as a whole slider position and tells the user's changes from those made by
 * code. A lambda on valueChanged emits syncAction unless m_settingFromCode is set. setOffset and
 * resetToZero raise that flag around setValue, and resetToZero then emits the action itself.
 * SyncSliderAccessible sets the position through plain setValue, so a change made with a screen
 * reader is sent as a drag is.
 */
#include "app/speakeroptions/SVSyncSlider.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cmath>

namespace {

/// A slider whose value a screen reader hears in seconds.
class SyncSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit SyncSliderAccessible(SVSyncSlider *slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The value interface is a second base at its own address, and a void pointer carries no
        // type, so the cast has to pick that base.
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface *>(this)
                                                   : QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return slider()->accessibleValueText();
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return slider()->offset(); }
    void setCurrentValue(const QVariant &value) override
    {
        slider()->setValue(int(std::lround(value.toDouble() * SVSyncSlider::kStepsPerSecond)));
    }
    QVariant maximumValue() const override { return SVSyncSlider::kRange; }
    QVariant minimumValue() const override { return -SVSyncSlider::kRange; }
    QVariant minimumStepSize() const override { return 1.0 / SVSyncSlider::kStepsPerSecond; }

private:
    SVSyncSlider *slider() const { return static_cast<SVSyncSlider *>(widget()); }
};

QAccessibleInterface *syncSliderFactory(const QString &className, QObject *object)
{
    // Null leaves the object to Qt's other accessibility factories.
    if (className == QLatin1String("SVSyncSlider") && object && object->isWidgetType())
        return new SyncSliderAccessible(static_cast<SVSyncSlider *>(object));
    return nullptr;
}

} // namespace

SVSyncSlider::SVSyncSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    // A function-local static, so the factory is installed once, by the first slider made.
    static const bool installed = [] {
        QAccessible::installFactory(syncSliderFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // Positions run from -200 to 200; a page step of 10 is 0.1 s and a tick every 50 is half a
    // second.
    setRange(-int(kRange * kStepsPerSecond), int(kRange * kStepsPerSecond));
    setPageStep(10);
    setTickPosition(QSlider::TicksBelow);
    setTickInterval(50);
    connect(this, &QSlider::valueChanged, this, [this] {
        if (!m_settingFromCode)
            Q_EMIT syncAction();
    });
}

void SVSyncSlider::setOffset(double seconds)
{
    m_settingFromCode = true;
    // Rounded, not cut: 0.29 * 100 comes out just under 29 in floating point and would become 28.
    setValue(int(std::lround(seconds * kStepsPerSecond)));
    m_settingFromCode = false;
}

QString SVSyncSlider::accessibleValueText() const
{
    return QString::asprintf("%0.2f seconds", offset());
}

void SVSyncSlider::resetToZero()
{
    // Keeps valueChanged quiet, or a reset from 40 would send the action twice.
    m_settingFromCode = true;
    setValue(0);
    m_settingFromCode = false;
    // Sent even when it was at 0 already: the offset is stored as 0.
    Q_EMIT syncAction();
}

void SVSyncSlider::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        resetToZero();
        event->accept();
        return;
    }
    QSlider::keyPressEvent(event);
}

void SVSyncSlider::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        resetToZero();
        event->accept();
        return;
    }
    QSlider::mouseDoubleClickEvent(event);
}
