#pragma once
/// The scroll view around a generic parameter view: it scrolls only when its content is taller
/// than what it shows, and otherwise leaves the wheel to the views around it.

#include <QScrollArea>

class KSAUGenericScroller : public QScrollArea
{
    Q_OBJECT
public:
    explicit KSAUGenericScroller(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};
