/*
 * Builds the receiver's window in code and keeps it in step with the application through a
 * delegate that forwards to SVSAppController. The constructor makes the widgets; afterwards
 * updateInterface re-reads the linked sender, the session and the receiving state, sets what
 * shows, and ends in updateRemoteSpeakers. Speakers pass through fixed steps: split by type,
 * ordered by name, turned into lines with a position and height, then laid out, with row views
 * made just for the lines near the visible part. Two delayed changes, clearing the artwork and
 * showing the senders' pop-up, hold timers that the destructor cancels.
 */
#include "mainwindow/SVSMainWindowController.h"

#include "Glue/SVSAppController.h"
#include "Glue/SVSDACPManagerInterface.h"
#include "SVSPreferences.h"
#include "mainwindow/SVSSelectors.h"
#include "mainwindow/SVSSpeakerViewController.h"
#include "mainwindow/SVSSpinnerButton.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSTrackInfo.h"
#include "dezovurodarazar/remote/SVSRemoteSpeaker.h"
#include "dizevozov/SVBackgroundView.h"
#include "dizevozov/SVColors.h"
#include "dizevozov/SVHorizontalSlider.h"
#include "dizevozov/SVImageButton.h"
#include "dizevozov/SVMetersView.h"
#include "dizevozov/SVScrollView.h"
#include "dizevozov/SVSpeakerHeaderViewController.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Assert.h"
#include "foundation/NameCollator.h"
#include "virirez/FNGuiCategories.h"

#include <QCloseEvent>
#include <QCollator>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QWindow>

#include <algorithm>

// ---- Small views ----

/// The receiving application's level meter, on its window's colour.
class SVSMetersView : public SVMetersView
{
public:
    using SVMetersView::SVMetersView;
    QColor metersBackgroundColor() const override { return SVSColorMetersBackground(); }
};

/// A section header above the rows ("SPEAKERS", "GROUPS") in this window's colours.
class SVSSpeakerHeaderViewController : public SVSpeakerHeaderViewController
{
public:
    SVSSpeakerHeaderViewController()
        : SVSpeakerHeaderViewController(SVSSpeakerViewController::kRowWidth, SVSColorSpeakerHeaderBackground(),
                                        SVSColorSpeakerHeaderTitle())
    {
    }
};

namespace {

// Vertical positions in windowDidLoad count from here: the title field stands at 24 and the
// artwork's background begins 44 below it, at 68.
constexpr int kTopLine = 24;
constexpr int kArtworkSize = 200;

/// The window: its closing is the controller's `windowWillClose`.
class SVSMainWindow : public SVBackgroundView
{
public:
    explicit SVSMainWindow(std::function<void()> willClose)
        : SVBackgroundView(SVSColorWindowBackground()), m_willClose(std::move(willClose))
    {
    }

protected:
    // The handler runs before the base class deals with the event, so the preference is written
    // while the window is still as the user left it.
    void closeEvent(QCloseEvent *event) override
    {
        m_willClose();
        SVBackgroundView::closeEvent(event);
    }

private:
    std::function<void()> m_willClose;
};

/// The application controller as the window's delegate.
class ControllerDelegate final : public SVSMainWindowDelegate
{
public:
    // Keeps a plain reference, so the application controller must outlive the delegate and any
    // window that shares it.
    explicit ControllerDelegate(SVSAppController &controller) : m_controller(controller) {}
    unsigned receiveState() const override { return m_controller.state(); }
    // Hands out the two names instead of the connection, so the window never holds a session open.
    // No connection gives an empty optional, which updateInterface takes as "nobody is sending".
    std::optional<Session> currentSession() const override
    {
        const auto session = m_controller.currentConnection();
        if (!session)
            return std::nullopt;
        return Session{session->humanReadablePeerName(), session->senderName()};
    }
    bool showsLinkedSenderTrack() const override { return m_controller.showsLinkedSenderTrack(); }
    bool isMuted() const override { return m_controller.isMuted(); }
    void mute() override { m_controller.mute(); }
    void receiveButtonAction() override { m_controller.receiveButtonAction(); }
    void linkZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) override { m_controller.linkZizarid(zizarid); }
    void setVolume(float volume) override { m_controller.setVolume(volume); }
    void getRMSLeft(float *left, float *right) const override { m_controller.getRMSLeft(left, right); }
    SVSZizaridManagerInterface &zizaridManager() const override { return m_controller.zizaridManager(); }
    SVSDACPManagerInterface &dacpManager() const override { return m_controller.dacpManager(); }
    SVSPreferences &preferences() const override { return m_controller.preferences(); }

private:
    SVSAppController &m_controller;
};

/// What the meters view polls: the delegate's levels.
struct DelegateMeters
{
    // Weak, so that a meters view still polling does not keep the delegate alive. Once the
    // delegate is gone both levels read 0 and the bars fall to silence.
    std::weak_ptr<SVSMainWindowDelegate> delegate;
    void getRMSLeft(float *left, float *right) const
    {
        if (const auto strong = delegate.lock())
            strong->getRMSLeft(left, right);
        else
            *left = *right = 0;
    }
};

// Makes a text or picture field at a fixed place. The parent owns it, so callers keep a plain
// pointer and never delete it. The colour goes in through the palette's WindowText role, which is
// what a QLabel draws its plain text with.
QLabel *label(QWidget *parent, const QString &name, const QRect &frame, QColor color, int pointSize,
              Qt::Alignment alignment = Qt::AlignHCenter | Qt::AlignVCenter)
{
    auto *field = new QLabel(parent);
    field->setObjectName(name);
    field->setGeometry(frame);
    field->setAlignment(alignment);
    QFont font = field->font();
    font.setPointSize(pointSize);
    field->setFont(font);
    QPalette palette = field->palette();
    palette.setColor(QPalette::WindowText, color);
    field->setPalette(palette);
    return field;
}

// Wraps the text for the rich-text track line. Escaping matters because titles and artists come
// from the sender: an ampersand or angle bracket must show as itself and not be read as markup.
// The colour is written as a hex name, white giving #ffffff.
QString colored(const QString &text, const QColor &color)
{
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(color.name(), text.toHtmlEscaped());
}

} // namespace

// The result refers to the controller without owning it; the controller has to stay alive for as
// long as the returned pointer is in use.
std::shared_ptr<SVSMainWindowDelegate> SVSMainWindowDelegateForController(SVSAppController &controller)
{
    return std::make_shared<ControllerDelegate>(controller);
}

// ---- Loading ----

SVSMainWindowController::SVSMainWindowController(std::shared_ptr<SVSMainWindowDelegate> delegate, SVSTimerScheduler scheduler)
    : m_delegate(std::move(delegate)), m_scheduler(std::move(scheduler))
{
    // Checked first because windowDidLoad uses the delegate from its opening lines on.
    FN_ASSERT(m_delegate != nullptr, "delegate != nil");
    windowDidLoad();
}

SVSMainWindowController::~SVSMainWindowController()
{
    // Both timers' callbacks capture this object, so they are invalidated before any member goes
    // away.
    cancelShowSelector();
    cancelClearArtwork();
    // The rows go while the document view that parents their views still exists.
    m_rows.clear();
    // While the speakers are hidden their scroll view belongs to no window: it is ours to delete.
    if (_remoteSpeakersScrollView && !_remoteSpeakersScrollView->parentWidget())
        delete _remoteSpeakersScrollView;
}

// The window stays owned by this controller; the pointer is good until the controller is
// destroyed.
QWidget *SVSMainWindowController::window() const
{
    return m_window.get();
}

void SVSMainWindowController::windowDidLoad()
{
    // The widgets made below are children of this window and go with it, except the speakers'
    // scroll view, which starts without a parent.
    m_window = std::make_unique<SVSMainWindow>([this] { windowWillClose(); });
    QWidget *content = m_window.get();
    content->setObjectName(QStringLiteral("SVSMainWindow"));
    content->setWindowTitle(QStringLiteral("Davudov Ovuraruza"));
    content->setAccessibleName(QStringLiteral("Davudov Ovuraruza"));
    SVSPreferences &preferences = m_delegate->preferences();

    const QColor topLine = SVSColorWindowTopLine();
    _windowTitle = label(content, QStringLiteral("windowTitle"), QRect(0, 0, kWindowWidth, 20), Qt::white, 11);
    _windowTitle->setText(QStringLiteral("Davudov Ovuraruza"));
    _titleField = label(content, QStringLiteral("titleField"), QRect(12, kTopLine, 200, 16), topLine, 10, Qt::AlignLeft | Qt::AlignVCenter);
    _airplaySenderName = label(content, QStringLiteral("senderName"), QRect(12, kTopLine + 16, 200, 20), Qt::white, 12,
                               Qt::AlignLeft | Qt::AlignVCenter);
    _zizaridSelector = new SVSZizaridSelector(content);
    _zizaridSelector->setObjectName(QStringLiteral("zizaridSelector"));
    _zizaridSelector->setGeometry(12, kTopLine + 16, 44, 22);
    _zizaridSelector->setVisible(false);
    // The menu is filled by this callback when it is about to open, so senders that come and go
    // need no menu upkeep in between.
    _zizaridSelector->setWillPopUp([this](QMenu *menu) { zizaridSelectorWillPopUp(menu); });

    _receiveButton = new SVSThreePartButton(content);
    _receiveButton->setText(QObject::tr("Receive"));
    _receiveButton->setTitleColors(Qt::white, SVColorPressedText(), SVSColorReceiveButtonTitleDisabled());
    _receiveButton->setObjectName(QStringLiteral("receiveButton"));
    // The button spans from 92 to 12 pixels before the right edge. The sender's name is later cut
    // off at 100 pixels before it, which leaves a gap of 8.
    _receiveButton->setGeometry(kWindowWidth - 12 - 80, kTopLine + 6, 80, 24);
    QFont buttonFont = _receiveButton->font();
    buttonFont.setPointSize(12);
    _receiveButton->setFont(buttonFont);
    QObject::connect(_receiveButton, &QPushButton::clicked, content, [this] { m_delegate->receiveButtonAction(); });

    const int artworkTop = kTopLine + 44;
    auto *artworkBackground = new SVBackgroundView(SVSColorArtworkBackground(), content);
    artworkBackground->setGeometry(0, artworkTop, kWindowWidth, kArtworkSize + 16);
    _artworkView = label(content, QStringLiteral("artworkView"),
                         QRect((kWindowWidth - kArtworkSize) / 2, artworkTop + 8, kArtworkSize, kArtworkSize), Qt::white, 12);
    // Unscaled contents keep the picture's proportions: showArtwork has already fitted it, and the
    // label just centres it.
    _artworkView->setScaledContents(false);
    _idleImage = label(content, QStringLiteral("idleImage"), QRect((kWindowWidth - 64) / 2, artworkTop + 40, 64, 64), Qt::white, 12);
    _idleImage->setPixmap(QPixmap::fromImage(ks_imageNamed(QStringLiteral("ZizaridIcon")).scaled(64, 64, Qt::KeepAspectRatio,
                                                                                                   Qt::SmoothTransformation)));
    _idleTitle = label(content, QStringLiteral("idleTitle"), QRect(12, artworkTop + 116, kWindowWidth - 24, 22), Qt::white, 14);
    _idleTitle->setText(QObject::tr("Waiting for audio"));
    _idleText = label(content, QStringLiteral("idleText"), QRect(24, artworkTop + 140, kWindowWidth - 48, 60), SVSColorIdleText(), 11);
    _idleText->setWordWrap(true);
    _idleText->setText(QObject::tr("Choose %1 as the speaker in Zizarid, or any AirPlay sender, to play here.")
                           .arg(preferences.serverName().toHtmlEscaped()));

    // From here y runs down the window: the source row at 68 + 200 + 24 = 292, the track title at
    // 318, the album at 338 and the transport buttons at 362.
    int y = artworkTop + kArtworkSize + 24;
    _sourceIconView = label(content, QStringLiteral("sourceIcon"), QRect(12, y, 20, 20), Qt::white, 12);
    _sourceNameField = label(content, QStringLiteral("sourceName"), QRect(36, y, kWindowWidth - 48, 20), Qt::white, 12,
                             Qt::AlignLeft | Qt::AlignVCenter);
    // Lies over the same strip as the source icon and name. updateInterface hides all three and
    // then shows either the selector or the icon with the name, so they do not overlap on screen.
    _sourceSelector = new SVSSourceSelector(m_delegate->zizaridManager(), content);
    _sourceSelector->setObjectName(QStringLiteral("sourceSelector"));
    _sourceSelector->setGeometry(12, y - 1, kWindowWidth - 24, 22);
    y += 26;
    _trackTitleView = label(content, QStringLiteral("trackTitle"), QRect(12, y, kWindowWidth - 24, 20), Qt::white, 12);
    // Fixed to rich text because the line carries the colour spans made by colored(). With
    // automatic detection the reading would depend on the text.
    _trackTitleView->setTextFormat(Qt::RichText);
    y += 20;
    _albumField = label(content, QStringLiteral("album"), QRect(12, y, kWindowWidth - 24, 18), SVSColorIdleText(), 11);
    y += 24;

    // One entry per transport button. The first field points at the member to fill in, and x is
    // the button's centre, not its left edge.
    struct Transport {
        SVSSpinnerButton **button;
        const char *name, *image, *pressed, *spinner, *title;
        int size, x;
    };
    const Transport transports[] = {
        {&_backButton, "backButton", "svs_controls_back", "svs_controls_back_pressed", "svs_spinner_sm", "Back", 32, kWindowWidth / 2 - 70},
        {&_pauseButton, "pauseButton", "svs_controls_playpause", "svs_controls_playpause_pressed", "svs_spinner_lg", "Play-Pause", 40,
         kWindowWidth / 2},
        {&_forwardButton, "forwardButton", "svs_controls_fwd", "svs_controls_fwd_pressed", "svs_spinner_sm", "Forward", 32,
         kWindowWidth / 2 + 70},
    };
    for (const Transport &t : transports) {
        auto *button = new SVSSpinnerButton(content, m_scheduler);
        button->setObjectName(QLatin1String(t.name));
        // Centres each button in a band 40 high that starts at 362. A 32-pixel button begins 16
        // left of its centre and (40 - 32) / 2 = 4 down, at 366; the 40-pixel one fills the band
        // from 362.
        button->setGeometry(t.x - t.size / 2, y + (40 - t.size) / 2, t.size, t.size);
        button->setImageNames(QLatin1String(t.image), QLatin1String(t.pressed), QLatin1String(t.spinner));
        button->setText(QLatin1String(t.title));
        button->setAccessibleName(QLatin1String(t.title));
        button->setEnabled(true);
        // The button is captured by value, as the local goes out of scope with the loop.
        // remoteControlButtonAction later recognises it by comparing it with the three members
        // filled in here.
        QObject::connect(button, &QAbstractButton::clicked, content, [this, button] { remoteControlButtonAction(button); });
        *t.button = button;
    }
    y += 48;

    _muteButton = new SVImageButton(content);
    _muteButton->setObjectName(QStringLiteral("muteButton"));
    _muteButton->setGeometry(12, y, 20, 20);
    QObject::connect(_muteButton, &QAbstractButton::clicked, content, [this] { m_delegate->mute(); });
    setMuted(m_delegate->isMuted());
    _volumeSlider = new SVHorizontalSlider(content);
    _volumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    _volumeSlider->setGeometry(38, y, kWindowWidth - 50, 20);
    // The slider works in the same units as the stored volume, 0 to 1, so updateVolume and
    // slideVolume pass values through unscaled.
    _volumeSlider->setMinValue(0);
    _volumeSlider->setMaxValue(1);
    _volumeSlider->setIncrement(0.05);
    _volumeSlider->loadImages();
    QObject::connect(_volumeSlider, &RRSliderView::action, content, [this] { slideVolume(); });
    updateVolume();
    y += 26;
    _metersView = new SVSMetersView(content);
    _metersView->setObjectName(QStringLiteral("metersView"));
    _metersView->setGeometry(12, y, kWindowWidth - 24, 8);
    // The meters get an object of their own to poll, holding the delegate weakly.
    _metersView->setMeters(std::make_shared<DelegateMeters>(DelegateMeters{m_delegate}));
    y += 16;

    _remoteSpeakersToggle = new SVSThreePartButton(content);
    _remoteSpeakersToggle->setObjectName(QStringLiteral("remoteSpeakersToggle"));
    _remoteSpeakersToggle->setGeometry((kWindowWidth - 180) / 2, y, 180, 22);
    _remoteSpeakersToggle->setFont(buttonFont);
    _remoteSpeakersToggle->setTitleColors(Qt::white, SVColorPressedText(), SVSColorReceiveButtonTitleDisabled());
    _remoteSpeakersToggle->setImagePrefix(QStringLiteral("svs_rcv_"));
    QObject::connect(_remoteSpeakersToggle, &QPushButton::clicked, content, [this] { toggleRemoteSpeakers(); });
    y += 26;
    // The height without speakers, 478 with the steps above (410 for the volume, 436 for the
    // meters, 452 for the toggle, then 26 more). The speakers' list is placed at this offset and
    // the window grows below it.
    m_baseHeight = y;

    // Made without a parent on purpose: belonging to the window is what showsRemoteSpeakers tests,
    // so the list starts out hidden. Until it is given to the window, the destructor has to delete
    // it.
    _remoteSpeakersScrollView = new SVScrollView();
    _remoteSpeakersScrollView->setObjectName(QStringLiteral("remoteSpeakers"));
    _remoteSpeakersScrollView->setFrameShape(QFrame::NoFrame);
    _remoteSpeakersScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The document keeps the size layoutSpeakerViews gives it. If it were resizable, the scroll
    // view would fit it to the viewport.
    _remoteSpeakersScrollView->setWidgetResizable(false);
    _flippedView = new SVBackgroundView(SVSColorRemoteSpeakerBackground());
    _flippedView->setObjectName(QStringLiteral("speakersDocument"));
    _flippedView->resize(kWindowWidth, 0);
    // The scroll view takes ownership of the document, and with it whatever headers and rows are
    // its children at the time.
    _remoteSpeakersScrollView->setWidget(_flippedView);
    // Rows exist just around the visible part, so a scroll has to make those coming into sight.
    QObject::connect(_remoteSpeakersScrollView->verticalScrollBar(), &QScrollBar::valueChanged, _flippedView,
                     [this] { showRowsInSight(); });
    _speakersHeaderController = std::make_unique<SVSSpeakerHeaderViewController>();
    _speakersHeaderController->setTitle(QStringLiteral("SPEAKERS"));
    _groupHeaderController = std::make_unique<SVSSpeakerHeaderViewController>();
    _groupHeaderController->setTitle(QStringLiteral("GROUPS"));

    content->setFixedSize(kWindowWidth, m_baseHeight);
    // The stored top-left corner when it is on a screen (the preferences answer the initial
    // point otherwise).
    const QPointF origin = preferences.mainWindowOrigin();
    // A corner with a negative x, or with y at 0 or less, is not applied; (0, 0) therefore leaves
    // the placing to the window system.
    if (origin.x() >= 0 && origin.y() > 0)
        content->move(origin.toPoint());

    // Puts up the placeholder at once. setArtwork with a null image would wait for the delay and
    // leave the field blank until then.
    clearArtwork();
    updateInterface();
    // A sender may already be linked when the window is built, and its metadata would otherwise
    // not appear until it next changed.
    if (const auto zizarid = m_delegate->zizaridManager().currentZizarid(); zizarid && m_delegate->showsLinkedSenderTrack())
        updateZizaridMetadata(zizarid->currentMetadata());
}

// ---- Window ----

void SVSMainWindowController::showWindow()
{
    m_delegate->preferences().setServerWindowVisible(true);
    // Showing comes before asking for the handle, because the native window may not exist earlier
    // and windowHandle() would return null.
    m_window->show();
    // The senders' images are asked for at this window's pixel density, on whichever screen.
    if (QWindow *handle = m_window->windowHandle(); handle && !m_watchesScreen) {
        // The window can be closed and shown many times. The flag keeps this to one connection, so
        // a change of screen is handled once.
        m_watchesScreen = true;
        QObject::connect(handle, &QWindow::screenChanged, m_window.get(), [this] { windowDidChangeBackingProperties(); });
    }
    // Called directly as well, since screenChanged reports later moves and not the screen the
    // window opens on.
    windowDidChangeBackingProperties();
    m_window->raise();
    m_window->activateWindow();
}

void SVSMainWindowController::windowDidChangeBackingProperties()
{
    CWRClient::setMetadataScaleFactor(m_window->devicePixelRatioF());
}

void SVSMainWindowController::windowWillClose()
{
    // Closing records that the window is not wanted; it does not quit, as main turns off quitting
    // with the last window.
    m_delegate->preferences().setServerWindowVisible(false);
}

void SVSMainWindowController::applicationWillTerminate()
{
    // The frame's corner is saved because move(), which restores it in windowDidLoad, also counts
    // the frame. With geometry() a framed window would creep down by its title bar from one launch
    // to the next.
    m_delegate->preferences().setMainWindowOrigin(m_window->frameGeometry().topLeft());
}

void SVSMainWindowController::setMuted(bool muted)
{
    _muteButton->setImages(muted ? QStringLiteral("svs_vol_mute") : QStringLiteral("svs_vol_unmute"),
                           muted ? QStringLiteral("svs_vol_mute_pressed") : QStringLiteral("svs_vol_unmute_pressed"));
    // The images show the present state while the text names what a press will do, so a muted
    // receiver is described as "unmute".
    const QString description = muted ? QObject::tr("unmute") : QObject::tr("mute");
    _muteButton->setAccessibleName(description);
    _muteButton->setAccessibleDescription(description);
}

void SVSMainWindowController::updateVolume()
{
    // Reads the stored volume, so whoever changes it must store it before calling this.
    _volumeSlider->setFloatValue(m_delegate->preferences().playbackVolume());
}

void SVSMainWindowController::slideVolume()
{
    m_delegate->setVolume(_volumeSlider->floatValue());
}

// Works out the pressed button by its pointer and prepares the command in both vocabularies: a
// string for a linked sender and a number for a DACP connection. An unknown button trips the
// assertion and sends nothing.
void SVSMainWindowController::remoteControlButtonAction(SVSSpinnerButton *sender)
{
    QString command;
    int dacpCommand = 0;
    if (sender == _backButton) {
        command = SVDodovevazuPreviousTrack;
        dacpCommand = SVSDACPCommandPreviousItem;
    } else if (sender == _pauseButton) {
        command = SVDodovevazuPlayPause;
        dacpCommand = SVSDACPCommandPlayPause;
    } else if (sender == _forwardButton) {
        command = SVDodovevazuNextTrack;
        dacpCommand = SVSDACPCommandNextItem;
    } else {
        FN_ASSERT(false, qPrintable(QStringLiteral("Unrecognized button:%1").arg(sender ? sender->objectName() : QString())));
        return;
    }
    sender->startSpinning();
    // The linked sender goes first; the DACP connection is used just when none is linked. With
    // neither, no command goes out.
    if (const auto zizarid = m_delegate->zizaridManager().currentZizarid())
        zizarid->remoteControlCommand(command);
    else if (m_delegate->dacpManager().hasConnection())
        m_delegate->dacpManager().sendCommand(dacpCommand);
}

void SVSMainWindowController::toggleRemoteSpeakers()
{
    SVSPreferences &preferences = m_delegate->preferences();
    // The preference is the sole record of the choice. It is flipped first, as
    // updateRemoteSpeakers reads it for both the button's title and the layout.
    preferences.setRemoteControlsHidden(!preferences.remoteControlsHidden());
    updateRemoteSpeakers();
}

// ---- Metadata ----

void SVSMainWindowController::clearMetadata()
{
    // The null image only starts the clearing delay, so the old picture stays a little longer
    // while the text disappears at once.
    setArtwork(QImage());
    updateTrackWithArtist({}, {});
}

void SVSMainWindowController::setArtwork(const QImage &image)
{
    // Any new call settles what an earlier one left pending. If track A's picture is followed by a
    // null image and then by B's picture within the delay, the placeholder never shows; a second
    // null image starts the delay afresh.
    cancelClearArtwork();
    if (image.isNull()) {
        // A short gap between two tracks keeps the old image.
        m_clearArtworkTimer = m_scheduler(kClearArtworkDelay, false, [this] {
            // The timer has fired, so its handle is dropped first; clearArtwork then finds nothing
            // left to cancel.
            m_clearArtworkTimer.reset();
            clearArtwork();
        });
        return;
    }
    showArtwork(image);
}

void SVSMainWindowController::clearArtwork()
{
    // Needed for direct calls: a clear still pending would otherwise run later and replace a
    // picture set since.
    cancelClearArtwork();
    showArtwork(ks_imageNamed(QStringLiteral("svs_no-art")));
}

void SVSMainWindowController::cancelClearArtwork()
{
    if (m_clearArtworkTimer)
        m_clearArtworkTimer->invalidate();
    m_clearArtworkTimer.reset();
}

void SVSMainWindowController::showArtwork(const QImage &image)
{
    // The full picture is kept and a scaled copy is drawn. A 600 by 300 image becomes 200 by 100,
    // centred in the 200 by 200 field; a null image empties it.
    m_artwork = image;
    _artworkView->setPixmap(image.isNull() ? QPixmap()
                                           : QPixmap::fromImage(image.scaled(kArtworkSize, kArtworkSize, Qt::KeepAspectRatio,
                                                                             Qt::SmoothTransformation)));
}

void SVSMainWindowController::updateTrackWithArtist(const QString &artist, const QString &title, const QString &album)
{
    // Stays empty when both names are empty, which blanks the line. The space is added just when
    // both are there.
    QString line;
    if (!artist.isEmpty() && !title.isEmpty())
        line = colored(artist, SVSColorWindowTopLine()) + QLatin1Char(' ') + colored(title, Qt::white);
    else if (!artist.isEmpty())
        line = colored(artist, SVSColorWindowTopLine());
    else if (!title.isEmpty())
        line = colored(title, Qt::white);
    _trackTitleView->setText(line);
    // Plain text for screen readers, without the colour spans. With a title alone the join gives a
    // leading space, which the trim removes.
    _trackTitleView->setAccessibleName(QStringList({artist, title}).join(QLatin1Char(' ')).trimmed());
    _albumField->setText(album);
}

void SVSMainWindowController::setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo)
{
    // Clears the text alone; the artwork is managed separately through setArtwork.
    if (!trackInfo) {
        updateTrackWithArtist({}, {});
        return;
    }
    updateTrackWithArtist(trackInfo->artist(), trackInfo->title(), trackInfo->album());
}

// Shows a linked sender's state. No metadata at all clears the text and, after the delay, the
// picture.
void SVSMainWindowController::updateZizaridMetadata(const std::optional<SVSSenderMetadata> &metadata)
{
    if (!metadata) {
        clearMetadata();
        return;
    }
    if (metadata->isTrackMetadataAvailable) {
        updateTrackWithArtist(metadata->artist, metadata->trackTitle, metadata->album);
        // The album's own picture is preferred, then the sender's machine picture. If both are
        // null, setArtwork begins the delayed clear.
        setArtwork(metadata->albumArt.isNull() ? metadata->machineIconAndScreenshot : metadata->albumArt);
    } else {
        updateTrackWithArtist({}, {});
        setArtwork(metadata->machineIconAndScreenshot);
    }
}

void SVSMainWindowController::connectionPeerNameDidChange()
{
    // The session may have ended by the time the name changes; the field then keeps its text.
    if (const auto session = m_delegate->currentSession())
        _airplaySenderName->setText(session->peerName);
}

// ---- Interface ----

QImage SVSMainWindowController::iconFromSenderName(const QString &senderName)
{
    // Lower-cased so that "AirPlay" and "airplay" match alike. The whole name has to match, not a
    // part of it.
    const QString name = senderName.toLower();
    if (name == QLatin1String("apple tv"))
        return ks_imageNamed(QStringLiteral("com.apple.appletv2"));
    if (name == QLatin1String("zizarid"))
        return ks_imageNamed(QStringLiteral("ZizaridIcon"));
    if (name == QLatin1String("itunes")) {
        // The desktop's music player's icon, when the theme has one.
        const QIcon icon = QIcon::fromTheme(QStringLiteral("multimedia-audio-player"));
        return icon.isNull() ? QImage() : icon.pixmap(32, 32).toImage();
    }
    if (name == QLatin1String("airplay") || name == QLatin1String("radium"))
        return ks_imageNamed(QStringLiteral("icon-airplay-small"));
    // Unknown senders get a null image, which showSource turns into an empty icon beside the name.
    return {};
}

void SVSMainWindowController::setTransportButtonsHidden(bool hidden)
{
    for (SVSSpinnerButton *button : {_backButton, _pauseButton, _forwardButton})
        button->setVisible(!hidden);
}

void SVSMainWindowController::setReceiveButtonImagePrefix(const QString &prefix)
{
    _receiveButton->setImagePrefix(prefix);
}

// Works from the current state alone, so it can be called after any change and as often as needed.
// The idle views and the source row are hidden first and the branches below show what applies, so
// a branch that adds a view need not undo another's.
void SVSMainWindowController::updateInterface()
{
    SVSZizaridManagerInterface &manager = m_delegate->zizaridManager();
    SVSDACPManagerInterface &dacp = m_delegate->dacpManager();
    SVSPreferences &preferences = m_delegate->preferences();
    const auto linked = manager.currentZizarid();
    const auto session = m_delegate->currentSession();

    _idleImage->setVisible(false);
    _idleTitle->setVisible(false);
    _idleText->setVisible(false);
    _artworkView->setVisible(true);
    _sourceIconView->setVisible(false);
    _sourceNameField->setVisible(false);
    _sourceSelector->setVisible(false);

    const auto showSource = [&](const QString &name, const QImage &icon) {
        _sourceNameField->setText(name);
        _sourceNameField->setVisible(true);
        _sourceIconView->setPixmap(icon.isNull() ? QPixmap()
                                                 : QPixmap::fromImage(icon.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        _sourceIconView->setVisible(true);
    };

    if (!linked) {
        if (session) {
            _airplaySenderName->setText(session->peerName);
            showSource(session->senderName, iconFromSenderName(session->senderName));
            // An AirPlay session brings sound but no way back to the sender, so the buttons show
            // just when a DACP connection can carry their commands.
            setTransportButtonsHidden(!dacp.hasConnection());
        } else if (dacp.hasConnection()) {
            _airplaySenderName->setText(dacp.humanReadablePeerName());
            showSource(dacp.senderName(), iconFromSenderName(dacp.senderName()));
            setTransportButtonsHidden(false);
        } else {
            _airplaySenderName->setText(QString());
            // Nobody is connected, so the artwork gives its place to the idle icon and texts,
            // which the idle state below turns on.
            _artworkView->setVisible(false);
            setTransportButtonsHidden(true);
        }
    } else {
        _airplaySenderName->setText(linked->name());
        const SVSSenderMetadata metadata = linked->currentMetadata();
        // A linked sender that has reported nothing yet shows its name but neither a source row
        // nor transport buttons.
        if (metadata.isEmpty()) {
            setTransportButtonsHidden(true);
        } else {
            const QString sourceName = metadata.sourceName.isEmpty() ? QStringLiteral("Zizarid") : metadata.sourceName;
            const QImage icon = metadata.icon.isNull() ? ks_imageNamed(QStringLiteral("ZizaridIcon")) : metadata.icon;
            if (!linked->canRemoteControl()) {
                setTransportButtonsHidden(true);
                showSource(sourceName, icon);
            } else {
                // These senders get the source as a plain label. The selector is offered to the
                // others, and only when they can be controlled remotely.
                if (linked->isUpgradableVersion()) {
                    showSource(sourceName, icon);
                } else {
                    _sourceSelector->setSource(sourceName, icon);
                    _sourceSelector->setVisible(true);
                }
                // Controlling the sender and controlling its present source are separate matters:
                // the source selector can show while the transport buttons stay hidden.
                setTransportButtonsHidden(!metadata.isRemoteControlAvailable);
            }
        }
    }

    // The senders' pop-up.
    const auto browsed = manager.zizaridsIncludingClosed(true);
    // The pop-up has nothing to offer when no sender is known, or when the single one is already
    // linked. A pending appearance is cancelled too, or the timer would bring the pop-up back.
    if (browsed.isEmpty() || (browsed.size() == 1 && linked)) {
        cancelShowSelector();
        _zizaridSelector->setVisible(false);
    } else if (_zizaridSelector->isHidden() && !m_showSelectorTimer) {
        // With a remembered sender the pop-up waits for a delay. If that sender is linked in the
        // meantime and is the only one, the branch above cancels the timer and the pop-up never
        // appears. The test on the timer keeps repeated updates from starting a second one.
        if (!preferences.lastSelectedZizarid().isEmpty()) {
            m_showSelectorTimer = m_scheduler(kShowSelectorDelay, false, [this] {
                // Dropped before showing, because a handle left here would keep updateInterface
                // from ever scheduling the pop-up again.
                m_showSelectorTimer.reset();
                showSelector();
            });
        } else {
            showSelector();
        }
    }

    _receiveButton->setVisible(true);
    _receiveButton->setEnabled(true);
    const unsigned state = m_delegate->receiveState();
    // Idle means no sound is being received, yet a sender may still be linked; the title and the
    // button depend on which kind of link there is.
    if (state == SVSAppController::StateIdle) {
        if (linked) {
            _titleField->setText(QObject::tr("Linked to Zizarid on:"));
            // Receiving would have to be started from this side, so the button works just for a
            // sender that accepts such a connection.
            _receiveButton->setEnabled(linked->canReverseConnect());
        } else if (dacp.hasConnection()) {
            _titleField->setText(QObject::tr("Linked to sender on:"));
        } else {
            _receiveButton->setVisible(false);
            _idleImage->setVisible(true);
            _idleTitle->setVisible(true);
            _idleText->setVisible(true);
            _titleField->setText(QObject::tr("Searching for Zizarid on:"));
            const QString remembered = preferences.lastSelectedZizarid();
            if (!remembered.isEmpty()) {
                // The remembered name stands beside "Searching for", so the user sees which sender
                // is awaited.
                _airplaySenderName->setText(remembered);
            } else {
                _idleTitle->setText(QObject::tr("Waiting for audio"));
                if (!_zizaridSelector->isHidden())
                    _airplaySenderName->setText(QObject::tr("Select an Zizarid on your network:"));
            }
        }
        _receiveButton->setText(QObject::tr("Receive"));
        setReceiveButtonImagePrefix(QStringLiteral("svs_rcv_"));
    } else {
        if (state == SVSAppController::StateRequested) {
            _titleField->setText(QObject::tr("Connecting..."));
        } else if (state == SVSAppController::StateReceiving) {
            _titleField->setText(QObject::tr("Receiving from:"));
        } else {
            // Any state other than idle, requested or receiving lands here, with the button
            // disabled so that a second press cannot reach the delegate.
            _titleField->setText(QObject::tr("Stopping..."));
            _receiveButton->setEnabled(false);
        }
        _receiveButton->setText(QObject::tr("Stop"));
        setReceiveButtonImagePrefix(QStringLiteral("svs_rcv_blue_"));
    }
    // The selector stands before the sender's name when it shows.
    const int nameX = _zizaridSelector->isHidden() ? 12 : 12 + _zizaridSelector->width() + 6;
    _airplaySenderName->setGeometry(nameX, _airplaySenderName->y(), kWindowWidth - nameX - 100, _airplaySenderName->height());

    updateRemoteSpeakers();
}

void SVSMainWindowController::showSelector()
{
    _zizaridSelector->setVisible(true);
    // The name is moved here as well because the timer can call this outside updateInterface, with
    // nothing else to shift the text clear of the selector.
    const int nameX = 12 + _zizaridSelector->width() + 6;
    _airplaySenderName->setGeometry(nameX, _airplaySenderName->y(), kWindowWidth - nameX - 100, _airplaySenderName->height());
}

void SVSMainWindowController::cancelShowSelector()
{
    if (m_showSelectorTimer)
        m_showSelectorTimer->invalidate();
    m_showSelectorTimer.reset();
}

void SVSMainWindowController::zizaridSelectorWillPopUp(QMenu *menu)
{
    menu->clear();
    SVSZizaridManagerInterface &manager = m_delegate->zizaridManager();
    SVSDACPManagerInterface &dacp = m_delegate->dacpManager();
    const auto linked = manager.currentZizarid();
    // A sender known just through DACP is not among the browsed ones, so it gets an entry of its
    // own, ticked and without an action.
    if (!linked && dacp.hasConnection()) {
        QAction *item = menu->addAction(dacp.humanReadablePeerName());
        item->setCheckable(true);
        item->setChecked(true);
        menu->addSeparator();
    }
    for (const auto &zizarid : manager.zizaridsIncludingClosed(true)) {
        QAction *item = menu->addAction(zizarid->name());
        std::optional<SVSSenderMetadata> metadata;
        if (zizarid == linked) {
            item->setCheckable(true);
            item->setChecked(true);
            metadata = linked->currentMetadata();
        } else {
            metadata = manager.metadataForZizarid(zizarid);
        }
        // The menu may stay open while a sender leaves the network. The weak pointer lets it go,
        // and choosing its entry then does nothing.
        std::weak_ptr<SVSZizaridClientInterface> weak = zizarid;
        QObject::connect(item, &QAction::triggered, menu, [this, weak, isLinked = zizarid == linked] {
            // The linked sender's item carries nothing to link.
            if (const auto strong = weak.lock(); strong && !isLinked)
                m_delegate->linkZizarid(strong);
        });
        if (!metadata)
            continue;
        // The line under a sender's name. Source "Radio", title "Blue" and artist "Ann" give
        // "Radio: Blue - Ann"; empty parts are skipped together with their dash.
        QString detail;
        if (metadata->isTrackMetadataAvailable) {
            QStringList parts;
            for (const QString &part : {metadata->trackTitle, metadata->artist})
                if (!part.isEmpty())
                    parts << part;
            detail = parts.join(QStringLiteral(" - "));
            if (!metadata->sourceName.isEmpty())
                detail = QStringLiteral("%1: %2").arg(metadata->sourceName, detail);
        } else {
            detail = metadata->sourceName;
        }
        // Added as a separate, disabled entry, indented below the sender it belongs to, so it can
        // be read but not chosen.
        if (!detail.isEmpty())
            menu->addAction(QStringLiteral("    ") + detail)->setEnabled(false);
    }
}

// ---- Speaker rows ----

void SVSMainWindowController::updateRemoteSpeakers()
{
    // The steps must keep their order: listing copies the sorted speakers into lines, and the
    // layout works from those lines and their total height. A sender without remote control runs
    // the same path with an empty list, which clears what the last one left.
    const auto linked = m_delegate->zizaridManager().currentZizarid();
    if (linked && linked->canRemoteControl()) {
        const auto speakers = linked->remoteSpeakerList().speakers();
        loadSpeakers(speakers);
        sortSpeakersByName();
        listSpeakerLines();
        // Nothing to list means nothing to toggle, so the button goes as well, whatever the stored
        // choice says.
        if (speakers.isEmpty()) {
            _remoteSpeakersToggle->setVisible(false);
            hideRemoteSpeakers();
            return;
        }
        _remoteSpeakersToggle->setVisible(true);
        const bool hidden = m_delegate->preferences().remoteControlsHidden();
        _remoteSpeakersToggle->setText(hidden ? QObject::tr("Show Remote Speakers") : QObject::tr("Hide Remote Speakers"));
        // A title longer than the button (another font, another language) widens it, centred,
        // keeping its rounded caps (half its height each side) clear of the title.
        const QRect toggle = _remoteSpeakersToggle->geometry();
        // The title's width plus the button's height of 22, held between 180 and the window's
        // width. A title of 150 gives 172 and stays at 180; one of 170 gives 192.
        const int width = std::min(kWindowWidth, std::max(180, _remoteSpeakersToggle->fontMetrics().horizontalAdvance(
                                                                   _remoteSpeakersToggle->text()) + toggle.height()));
        _remoteSpeakersToggle->setGeometry((kWindowWidth - width) / 2, toggle.y(), width, toggle.height());
        if (hidden)
            hideRemoteSpeakers();
        else
            layoutSpeakerViews();
        return;
    }
    loadSpeakers({});
    listSpeakerLines();
    _remoteSpeakersToggle->setVisible(false);
    hideRemoteSpeakers();
}

std::unique_ptr<SVSSpeakerViewController> SVSMainWindowController::makeRow(const std::shared_ptr<SVSRemoteSpeaker> &speaker)
{
    auto row = std::make_unique<SVSSpeakerViewController>(speaker, m_delegate->zizaridManager());
    // A widget given a new parent becomes hidden, so the row does not appear until showRowsInSight
    // has placed and shown it.
    row->view()->setParent(_flippedView);
    return row;
}

void SVSMainWindowController::loadSpeakers(const QList<std::shared_ptr<SVSRemoteSpeaker>> &speakers)
{
    // Starts from nothing, so speakers gone from the sender's list leave no trace. Types not named
    // below are left out, and if several local speakers were listed the last would stand.
    m_computerSpeaker.reset();
    m_rowSpeakers.clear();
    m_groupSpeakers.clear();
    for (const auto &speaker : speakers) {
        const QString &type = speaker->type();
        if (type == SVDodovevazuSpeakerTypeAirplay || type == SVDodovevazuSpeakerTypeBluetooth
            || type == SVDodovevazuSpeakerTypeChromecast)
            m_rowSpeakers.push_back(speaker);
        else if (type == SVDodovevazuSpeakerTypeGroup)
            m_groupSpeakers.push_back(speaker);
        else if (type == SVDodovevazuSpeakerTypeLocal)
            m_computerSpeaker = speaker;
    }
    // Both headers leave the document first and return just when their section has speakers. A new
    // parent hides a widget, which is why showRowsInSight shows the headers again.
    for (SVSSpeakerHeaderViewController *header : {_speakersHeaderController.get(), _groupHeaderController.get()})
        header->view()->setParent(nullptr);
    if (!m_rowSpeakers.empty())
        _speakersHeaderController->view()->setParent(_flippedView);
    if (!m_groupSpeakers.empty())
        _groupHeaderController->view()->setParent(_flippedView);
}

void SVSMainWindowController::sortSpeakersByName()
{
    // Sort keys once per speaker: a thousand names compared a dozen times each would otherwise
    // go through the collator twenty thousand times.
    const QCollator collator = FNNameCollator();
    const auto sortByName = [&](std::vector<std::shared_ptr<SVSRemoteSpeaker>> &speakers) {
        // Pairs each key with its speaker. The pointers are moved out, so the given vector holds
        // nulls until the last loop puts them back in order.
        std::vector<std::pair<QCollatorSortKey, std::shared_ptr<SVSRemoteSpeaker>>> keyed;
        keyed.reserve(speakers.size());
        for (auto &speaker : speakers)
            keyed.emplace_back(collator.sortKey(speaker->name()), std::move(speaker));
        // Stable, so speakers with equal names keep the sender's order and do not swap places from
        // one update to the next.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first.compare(b.first) < 0; });
        for (size_t i = 0; i < keyed.size(); ++i)
            speakers[i] = std::move(keyed[i].second);
    };
    sortByName(m_rowSpeakers);
    sortByName(m_groupSpeakers);
}

// Flattens the speakers into lines from top to bottom: this computer first, then the groups, then
// the single speakers, each section under its header. No widgets are made here, so a long list
// costs little.
void SVSMainWindowController::listSpeakerLines()
{
    m_lines.clear();
    int y = 0;
    // The position comes from the running total, so the 0 given for it in the calls below is just
    // a placeholder.
    const auto add = [&](SpeakerLine line) {
        line.y = y;
        y += line.height;
        m_lines.push_back(std::move(line));
    };
    const auto rowHeight = [](const SVSRemoteSpeaker &speaker) {
        return speaker.type() == SVDodovevazuSpeakerTypeGroup ? SVSSpeakerViewController::kGroupRowHeight
                                                              : SVSSpeakerViewController::kRowHeight;
    };
    if (m_computerSpeaker)
        add({m_computerSpeaker, nullptr, 0, rowHeight(*m_computerSpeaker), false});
    const auto section = [&](SVSSpeakerHeaderViewController &header, const auto &speakers) {
        if (speakers.empty())
            return;
        add({nullptr, &header, 0, header.view()->height(), false});
        // The first row of a section has no divider, as it follows the header. "Attic" and
        // "Kitchen" give a header, Attic without a divider and Kitchen with one.
        bool first = true;
        for (const auto &speaker : speakers) {
            add({speaker, nullptr, 0, rowHeight(*speaker), !first});
            first = false;
        }
    };
    section(*_groupHeaderController, m_groupSpeakers);
    section(*_speakersHeaderController, m_rowSpeakers);
    // The sum of the lines' heights, used for the document's size, the window's height and the
    // range of rows in sight.
    m_linesHeight = y;
}

void SVSMainWindowController::layoutSpeakerViews()
{
    const int y = m_linesHeight;
    // Read before the scroll view joins the window, since that changes the answer of
    // showsRemoteSpeakers.
    const int oldHeight = showsRemoteSpeakers() ? _remoteSpeakersScrollView->height() : 0;
    const int height = std::min(y, kMaxSpeakersHeight);
    if (!_remoteSpeakersScrollView->parentWidget())
        _remoteSpeakersScrollView->setParent(m_window.get());
    _remoteSpeakersScrollView->setGeometry(0, m_baseHeight, kWindowWidth, height);
    // Taking a new parent hid the scroll view, so it has to be shown explicitly.
    _remoteSpeakersScrollView->show();
    // The document has its full height and the scroll view shows a part of it. When the lines
    // exceed kMaxSpeakersHeight a vertical scroll bar appears, and the document is narrowed by its
    // width so that no row lies behind it.
    _flippedView->resize(kWindowWidth - (y > kMaxSpeakersHeight ? _remoteSpeakersScrollView->verticalScrollBar()->sizeHint().width() : 0), y);
    showRowsInSight();
    _flippedView->update();
    // Resizes just on a real change, sparing the window when an update leaves the list's height as
    // it was.
    if (height != oldHeight || m_window->height() != m_baseHeight + height)
        setWindowHeightKeepingTop(m_baseHeight + height);
}

// Brings the row widgets in line with m_lines and the scroll position: makes or reuses those near
// the visible part, hides the ones that must wait and lets the rest go. Runs after each layout and
// on scrolling.
void SVSMainWindowController::showRowsInSight()
{
    // What the scroll view shows, and a row's height either side so that a short scroll finds
    // its rows made.
    const bool shown = showsRemoteSpeakers();
    const int margin = SVSSpeakerViewController::kRowHeight;
    const int top = _remoteSpeakersScrollView->verticalScrollBar()->value() - margin;
    // top already lies one margin above the visible part, so two margins are added to reach one
    // below it. At scroll position 0 the range runs from minus one row height to the visible
    // height plus one.
    const int bottom = top + std::min(m_linesHeight, kMaxSpeakersHeight) + 2 * margin;
    std::map<QString, std::unique_ptr<SVSSpeakerViewController>> kept;
    QSet<QString> listed;
    for (const SpeakerLine &line : m_lines) {
        if (line.header) {
            line.header->view()->move(0, line.y);
            line.header->view()->show();
            continue;
        }
        const QString &identifier = line.speaker->longIdentifier();
        // Noted before the test for sight, because the last loop must also recognise speakers that
        // are listed but scrolled away.
        listed.insert(identifier);
        if (!shown || line.y + line.height < top || line.y > bottom)
            continue;
        std::unique_ptr<SVSSpeakerViewController> row;
        if (const auto found = m_rows.find(identifier); found != m_rows.end()) {
            // A row is matched by its identifier, not its object, so it survives a refreshed list
            // and keeps its state. Taking it out of m_rows leaves there just the rows not used
            // this time.
            row = std::move(found->second);
            m_rows.erase(found);
            row->setSpeaker(line.speaker);
            row->updateInterface();
        } else {
            row = makeRow(line.speaker);
        }
        row->setShowsDivider(line.showsDivider);
        row->view()->move(0, line.y);
        row->view()->show();
        kept.emplace(identifier, std::move(row));
    }
    // A row out of sight that waits for the sender's answer to its switch keeps waiting, hidden,
    // while its speaker is listed.
    for (auto &[identifier, row] : m_rows) {
        if (row->isObservingErrors() && listed.contains(identifier)) {
            row->view()->hide();
            kept.emplace(identifier, std::move(row));
        }
    }
    // Replacing the map destroys the rows left over: those out of sight and not waiting, and those
    // whose speaker is no longer listed.
    m_rows = std::move(kept);
}

void SVSMainWindowController::hideRemoteSpeakers()
{
    if (showsRemoteSpeakers()) {
        _remoteSpeakersScrollView->hide();
        // Leaving the window is what marks the list as hidden. Until it is shown again, the scroll
        // view is without an owner and the destructor looks after it.
        _remoteSpeakersScrollView->setParent(nullptr);
        setWindowHeightKeepingTop(m_baseHeight);
    }
    // Out of the window no row is in sight: only those waiting for the sender stay.
    showRowsInSight();
}

bool SVSMainWindowController::showsRemoteSpeakers() const
{
    // Judged by the parent and not by visibility, so the answer holds while the window itself is
    // closed.
    return _remoteSpeakersScrollView->parentWidget() == m_window.get();
}

void SVSMainWindowController::setWindowHeightKeepingTop(int height)
{
    // Qt keeps a window's top-left corner when it is resized.
    m_window->setFixedSize(kWindowWidth, height);
}

// Describes the lines as text in display order, including those without a row widget. " |" after a
// name marks a divider, so two speakers read "[SPEAKERS]", "Attic", "Kitchen |".
QStringList SVSMainWindowController::speakerListing() const
{
    QStringList listing;
    for (const SpeakerLine &line : m_lines) {
        if (line.header)
            listing << (line.header == _groupHeaderController.get() ? QStringLiteral("[GROUPS]") : QStringLiteral("[SPEAKERS]"));
        else
            listing << line.speaker->name() + (line.showsDivider ? QStringLiteral(" |") : QString());
    }
    return listing;
}

// Gives null for a speaker that is listed but has no row at the moment, as when it is scrolled
// away. The row belongs to m_rows, so the pointer should not be kept across a scroll or an update,
// either of which may destroy it.
SVSSpeakerViewController *SVSMainWindowController::rowForSpeaker(const QString &longIdentifier) const
{
    const auto found = m_rows.find(longIdentifier);
    return found == m_rows.end() ? nullptr : found->second.get();
}
