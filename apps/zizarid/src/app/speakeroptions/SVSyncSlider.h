#pragma once
/// The sync offset slider: seconds in hundredths. Space and a double click put it back to 0 and
/// send its action, as a move does; other keys and single clicks behave as a slider's do. It tells
/// a screen reader its value as "%0.2f seconds".

#include <QSlider>

class SVSyncSlider : public QSlider
{
    Q_OBJECT

public:
    /// The slider's steps per second, and its range either way, in seconds.
    static constexpr int kStepsPerSecond = 100;
    static constexpr double kRange = 2.0;

    explicit SVSyncSlider(QWidget *parent = nullptr);

    double offset() const { return double(value()) / kStepsPerSecond; }
    /// Without sending the action.
    void setOffset(double seconds);
    /// "%0.2f seconds".
    QString accessibleValueText() const;

Q_SIGNALS:
    /// The user moved it or reset it.
    void syncAction();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void resetToZero();
    bool m_settingFromCode = false;
};
