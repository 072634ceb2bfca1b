#pragma once
/// The scroll view of the speaker list: it never scrolls sideways. A wheel or trackpad event with
/// any horizontal movement is dropped whole; purely vertical ones scroll as usual.

#include <QScrollArea>

class SVScrollView : public QScrollArea
{
    Q_OBJECT
public:
    explicit SVScrollView(QWidget *parent = nullptr);

protected:
    /// `scrollWheel`.
    void wheelEvent(QWheelEvent *event) override;
};
