#pragma once
/// A button drawn from two named images of the application, one at rest and one while pressed,
/// with nothing else around them: the transmit and mute buttons of the speaker rows, the effects
/// button of the speaker window, the receiving application's mute button. Disabled, it draws its
/// image faded.

#include <QAbstractButton>
#include <QIcon>
#include <QString>

class SVImageButton : public QAbstractButton
{
public:
    explicit SVImageButton(QWidget *parent = nullptr);

    /// The images by name ("sv_transmit_btn", "sv_transmit_btn_pressed"); a name without an image
    /// draws nothing.
    void setImages(const QString &imageName, const QString &pressedImageName);
    QString imageName() const { return m_imageName; }
    QString pressedImageName() const { return m_pressedImageName; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_imageName;
    QString m_pressedImageName;
    QIcon m_image;
    QIcon m_pressedImage;
};
