#pragma once
/// The header above a section of a speaker list ("GROUPS", "SPEAKERS"): a title on the header's
/// background, which moves the window when dragged. The sending application's colours unless
/// others are given (the receiving application's window).

#include "dizevozov/SVColors.h"

#include <QColor>
#include <QString>

#include <memory>

class QLabel;
class QWidget;
class SVWindowMovingView;

class SVSpeakerHeaderViewController
{
public:
    explicit SVSpeakerHeaderViewController(int width = kHeaderWidth, QColor background = SVColorSpeakerHeaderBackground(),
                                           QColor titleColor = SVColorSpeakerHeaderTitle());
    ~SVSpeakerHeaderViewController();

    /// The header's view; the window's document view holds it only while the section has rows.
    QWidget *view() const;
    QString title() const;
    void setTitle(const QString &title);

    static constexpr int kHeaderHeight = 22;
    /// The sending application's rows' width.
    static constexpr int kHeaderWidth = 320;

private:
    std::unique_ptr<SVWindowMovingView> m_view;
    QLabel *_titleField = nullptr;
};
