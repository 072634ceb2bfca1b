#pragma once
/// A top-level window that tells its controller when the user closes it (before it goes).

#include <QCloseEvent>
#include <QWidget>

#include <functional>

class CWClosingWindow : public QWidget
{
public:
    explicit CWClosingWindow(std::function<void()> willClose) : m_willClose(std::move(willClose))
    {
        setAttribute(Qt::WA_QuitOnClose, false);
    }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (m_willClose)
            m_willClose();
        QWidget::closeEvent(event);
    }

private:
    std::function<void()> m_willClose;
};
