/*
 * Builds a strip of fixed size that moves the window, with one label on it; the title lives in the
 * label alone, so title() and setTitle() go straight to it.
 */
#include "dizevozov/SVSpeakerHeaderViewController.h"

#include "dizevozov/SVBackgroundView.h"

#include <QLabel>

SVSpeakerHeaderViewController::SVSpeakerHeaderViewController(int width, QColor background, QColor titleColor)
    : m_view(std::make_unique<SVWindowMovingView>(std::move(background)))
{
    m_view->setObjectName(QStringLiteral("speakerHeader"));
    m_view->setFixedSize(width, kHeaderHeight);
    _titleField = new QLabel(m_view.get());
    // Leaves a margin of 12 on each side: at the default width of 320 the label is 296 wide.
    _titleField->setGeometry(12, 0, width - 24, kHeaderHeight);
    QFont font = _titleField->font();
    font.setPointSize(10);
    font.setBold(true);
    _titleField->setFont(font);
    QPalette palette = _titleField->palette();
    palette.setColor(QPalette::WindowText, titleColor);
    _titleField->setPalette(palette);
}

// Defined here because deleting the view needs its complete type, which the header only declares.
SVSpeakerHeaderViewController::~SVSpeakerHeaderViewController() = default;

QWidget *SVSpeakerHeaderViewController::view() const
{
    return m_view.get();
}

QString SVSpeakerHeaderViewController::title() const
{
    return _titleField->text();
}

void SVSpeakerHeaderViewController::setTitle(const QString &title)
{
    _titleField->setText(title);
}
