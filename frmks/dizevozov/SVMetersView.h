#pragma once
/// The output level meter: a row of bars 2 points wide every 5 points, lit from the left by the
/// mean of the left and right RMS levels of a meters object, read 25 times a second. Only whole
/// bars light, and the view redraws only when the level changes the bars lit.
///
/// Main thread only; the timer runs on the main loop.

#include <QColor>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

class SVMetersView : public QWidget
{
    Q_OBJECT
public:
    explicit SVMetersView(QWidget *parent = nullptr);
    ~SVMetersView() override;

    /// Starts metering any object that answers `getRMSLeft(float *left, float *right)` with levels
    /// 0…1 (the audio source's level-meter node, the receiving application's controller); the
    /// view keeps it. Giving the object it already has changes nothing; nullptr stops the meter and
    /// the last level stays drawn.
    template <class Meters>
    void setMeters(const std::shared_ptr<Meters> &meters)
    {
        if (!meters) {
            setMetersObject(nullptr, {});
            return;
        }
        Meters *object = meters.get();
        setMetersObject(meters, [object](float *left, float *right) { object->getRMSLeft(left, right); });
    }
    void setMeters(std::nullptr_t) { setMetersObject(nullptr, {}); }

    /// One reading: the mean of the two levels, clamped to 0…1; a changed level is kept, and drawn
    /// when it lights other bars.
    void timerFired();

    /// The level shown, 0…1.
    /// Shows silence: what a stopped source plays. Giving the meters up alone leaves the last
    /// level drawn (a hidden window comes back showing it).
    void showSilence();
    float floatValue() const { return _floatValue; }
    /// True while a meters object is read.
    bool isMetering() const { return _timer != nullptr; }
    bool isOpaque() const { return true; }

    /// The colour behind the bars; a subclass may answer another (the receiving application's
    /// meter answers its own window's colour).
    virtual QColor metersBackgroundColor() const;

    /// How many points of a meter `width` points wide light at `level`: none at 0.02 or less, all
    /// at 0.98 or more, else level x width rounded down to whole bars (a bar counts once 1.5 of
    /// its 2 points would light).
    static double litWidth(float level, double width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setMetersObject(std::shared_ptr<const void> object, std::function<void(float *, float *)> readLevels);
    /// The two bar images, made at the view's size, again only when the size changes.
    void makeImages();

    QImage _backgroundImage;
    QImage _image;
    std::shared_ptr<const void> _meters;
    std::function<void(float *, float *)> _readLevels;
    QTimer *_timer = nullptr;
    float _floatValue = 0;
};
