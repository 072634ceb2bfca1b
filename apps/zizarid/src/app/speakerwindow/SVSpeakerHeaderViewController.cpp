/*
 * Builds a fixed-size header in the constructor and keeps the title in a child label, which
 * title() and setTitle() read and write directly.
 */
#include "app/speakerwindow/SVSpeakerHeaderViewController.h"

#include "app/speakerwindow/SVSpeakerViewController.h"
#include "app/speakerwindow/SVSpeakerViews.h"
#include "dizevozov/SVColors.h"

#include <QLabel>

SVSpeakerHeaderViewController::SVSpeakerHeaderViewController() : m_view(std::make_unique<SVSpeakerHeaderView>())
{
    m_view->setObjectName(QStringLiteral("speakerHeader"));
    m_view->setFixedSize(SVSpeakerViewController::kRowWidth, kHeaderHeight);
    // Owned by the view as its Qt parent, so the raw pointer lasts as long as m_view.
    _titleField = new QLabel(m_view.get());
    _titleField->setGeometry(12, 0, SVSpeakerViewController::kRowWidth - 24, kHeaderHeight);
    QFont font = _titleField->font();
    font.setPointSize(10);
    font.setBold(true);
    _titleField->setFont(font);
    QPalette palette = _titleField->palette();
    palette.setColor(QPalette::WindowText, SVColorSpeakerHeaderTitle());
    _titleField->setPalette(palette);
}

// Defined here because the header only forward-declares SVSpeakerHeaderView, and unique_ptr needs
// the complete type to delete it.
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
