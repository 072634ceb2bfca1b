#pragma once
/// A transport button of the main window (back, play-pause, forward): an image, its pressed form,
/// and a spinner drawn around it that turns while the command it sent is under way. Each start
/// turns the spinner for 2 seconds from then, by half a turn a second, slowing to a stop.

#include "mainwindow/SVSWindowTimers.h"

#include <QAbstractButton>
#include <QImage>
#include <QRectF>

class SVSSpinnerButton : public QAbstractButton
{
public:
    static constexpr double kSpinDuration = 2.0;
    static constexpr double kTickInterval = 0.075;

    explicit SVSSpinnerButton(QWidget *parent = nullptr, SVSTimerScheduler scheduler = SVSRunLoopTimerScheduler());
    ~SVSSpinnerButton() override;

    /// All three are required; the image and its pressed form are of one size, centred in the
    /// button.
    void setImage(const QImage &image, const QImage &pressed, const QImage &spinner);
    /// The named images of the application.
    void setImageNames(const QString &image, const QString &pressed, const QString &spinner);

    /// (Re)starts the 2-second countdown; one timer at a time.
    void startSpinning();
    bool isSpinning() const { return _timer != nullptr; }
    double timerCountdown() const { return _timerCountdown; }
    /// The spinner's turn, in radians: the countdown times pi.
    double spinnerAngle() const;
    QRectF imageRect() const { return _imageRect; }

    /// Hiding stops the spinner.
    void setVisible(bool visible) override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void timerFired();
    void stopTimer();
    void layoutImage();

    QImage _buttonImage;
    QImage _buttonPressedImage;
    QRectF _imageRect;
    QImage _spinnerImage;
    std::shared_ptr<Timer> _timer;
    double _timerCountdown = 0;
    SVSTimerScheduler m_scheduler;
};
