#pragma once
/// The speaker window's frame and content: the window itself, which tells its controller when it
/// closes or changes screen; the content view, which takes a dropped application as the new
/// source; the highlight drawn over the source pop-up while one is dragged; and the source pop-up.

#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QWidget>

#include <functional>

class QMimeData;
class SVAudioSourceView;

class SVSpeakerWindow : public QMainWindow
{
public:
    explicit SVSpeakerWindow(QWidget *parent = nullptr);
    std::function<void()> onClose;
    std::function<void()> onScreenChange;

    /// Whether the window stays off the desktop's taskbar: so while the application lives in the
    /// tray alone. Kept through every hiding and showing.
    void setSkipsTaskbar(bool skips);
    bool skipsTaskbar() const { return m_skipsTaskbar; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool m_followsScreen = false;
    bool m_skipsTaskbar = false;
};

/// Shown over the source pop-up while a file that can be the source is dragged: the highlighted
/// pop-up and "Drop to Set Source", drawn once at its size.
class SVSpeakerWindowDragView : public QWidget
{
public:
    explicit SVSpeakerWindowDragView(const QRect &frame, QWidget *parent);
    const QImage &image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
};

class SVSpeakerWindowView : public QWidget
{
public:
    explicit SVSpeakerWindowView(QWidget *parent = nullptr);

    void setAudioSourceView(SVAudioSourceView *view) { _audioSourceView = view; }
    /// The highlight over the source pop-up; none before the first drag, hidden while none is on.
    SVSpeakerWindowDragView *dragView() const { return _dragView; }
    /// The one file a drag carries that the application can take as its source; empty otherwise.
    static QString openableFileOf(const QMimeData *data);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void removeDragView();

    SVAudioSourceView *_audioSourceView = nullptr;
    SVSpeakerWindowDragView *_dragView = nullptr;
};

/// The source pop-up: the source's icon and title on the pop-up images; a click opens the source
/// menu, refilled by the application controller each time.
class SVAudioSourceView : public QWidget
{
public:
    explicit SVAudioSourceView(QWidget *parent = nullptr);
    QString title() const { return m_title; }
    QIcon icon() const { return m_icon; }
    void setTitle(const QString &title);
    void setIcon(const QIcon &icon);
    QMenu *menu() const { return m_menu; }
    /// Refills the menu before it shows.
    void willShowMenu();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString m_title;
    QIcon m_icon;
    QMenu *m_menu = nullptr;
    bool m_pressed = false;
};
