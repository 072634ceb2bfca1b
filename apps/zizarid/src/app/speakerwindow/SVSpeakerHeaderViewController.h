#pragma once
/// The header above a section of the speaker list ("GROUPS", "SPEAKERS"): a title on the
/// header's background.

#include <QString>

#include <memory>

class QLabel;
class QWidget;
class SVSpeakerHeaderView;

class SVSpeakerHeaderViewController
{
public:
    SVSpeakerHeaderViewController();
    ~SVSpeakerHeaderViewController();

    /// The header's view; the window's document view holds it only while the section has rows.
    QWidget *view() const;
    QString title() const;
    void setTitle(const QString &title);

    static constexpr int kHeaderHeight = 22;

private:
    std::unique_ptr<SVSpeakerHeaderView> m_view;
    QLabel *_titleField = nullptr;
};
