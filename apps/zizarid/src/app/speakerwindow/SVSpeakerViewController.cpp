/*
 * Ties one speaker to one row of widgets. loadView builds the widgets, shows the speaker's present
 * state and volume, and then starts observing it. Clicks and slides call the speaker; its
 * notifications come back through speakerNotification, which updates the name, icon, button and
 * volume. While the row itself sets volume or mute, _isChangingVolume makes it skip the volume
 * notifications that result. A group's row has _hidesVolume set, and the methods that touch the
 * volume controls on a change from outside return early for it.
 */
#include "app/speakerwindow/SVSpeakerViewController.h"

#include "dizevozov/SVImageButton.h"
#include "app/speakerwindow/SVSpeakerViews.h"
#include "foundation/Assert.h"
#include "shell/CWMainThread.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinet.h"
#include "virirez/FNErrorWindow.h"
#include "dizevozov/SVHorizontalSlider.h"

#include <QLabel>
#include <QMenu>

namespace {

constexpr int kIconSize = 32;
constexpr int kButtonSize = 28;

// speakerDidChangeState finds the entry by its state; a transmission problem then overrides
// everything else in it.
struct StateLook {
    std::uint32_t state;
    const char *image;
    const char *pressedImage;
    const char *description;
    bool enabled;
};

// What the transmit button shows, says and allows in each state. While a connect or disconnect
// is under way the row takes no clicks.
constexpr StateLook kStateLooks[] = {
    {CWSpeakerStateIdle, "sv_transmit_btn", "sv_transmit_btn_pressed", QT_TRANSLATE_NOOP("SVSpeaker", "transmit"), true},
    {CWSpeakerStateConnecting, "sv_transmit_btn_on", "sv_transmit_btn_on_pressed", QT_TRANSLATE_NOOP("SVSpeaker", "connecting"), false},
    {CWSpeakerStateConnected, "sv_transmit_btn_on", "sv_transmit_btn_on_pressed", QT_TRANSLATE_NOOP("SVSpeaker", "stop transmitting"), true},
    {CWSpeakerStateDisconnecting, "sv_transmit_btn", "sv_transmit_btn_pressed", QT_TRANSLATE_NOOP("SVSpeaker", "disconnecting"), false},
};

// The alerts' recovery reaches the row through this, while the row lives.
class RowRecovery : public FNErrorRecoveryAttempter
{
public:
    explicit RowRecovery(SVSpeakerViewController *row) : m_row(row) {}
    bool attemptRecoveryFromError(const Error &error, int optionIndex) override
    {
        // Once the row is gone the answer is true and nothing is done.
        return m_row ? m_row->attemptRecoveryFromError(error, optionIndex) : true;
    }
    // The attempter is shared and can outlive the row, so the row's destructor has to clear this
    // plain pointer.
    void forget() { m_row = nullptr; }

private:
    SVSpeakerViewController *m_row;
};

} // namespace

// The row shares ownership of the speaker but holds the cabinet weakly, so a row does not keep the
// cabinet alive. The attempter only stores the pointer here, before the row is fully built.
SVSpeakerViewController::SVSpeakerViewController(std::shared_ptr<CWSpeaker> speaker, std::weak_ptr<CWSpeakerCabinet> cabinet)
    : _speaker(std::move(speaker)), m_cabinet(std::move(cabinet)),
      m_recoveryAttempter(std::make_shared<RowRecovery>(this))
{
    FN_PARAMETER_ASSERT(_speaker != nullptr);
    CWAssertMainThread();
    loadView();
}

SVSpeakerViewController::~SVSpeakerViewController()
{
    // The observer's callback captures this, so it is removed before anything else is taken down.
    m_speakerObserver.removeAll();
    static_cast<RowRecovery *>(m_recoveryAttempter.get())->forget();
    if (_menu)
        _menu->close();
}

QWidget *SVSpeakerViewController::view() const
{
    return m_view.get();
}

void SVSpeakerViewController::loadView()
{
    m_view = std::make_unique<SVSpeakerView>();
    m_view->setObjectName(QStringLiteral("speakerRow"));
    m_view->setFixedSize(kRowWidth, kRowHeight);

    _divider = new SVSpeakerDividerView(m_view.get());
    _divider->setGeometry(0, 0, kRowWidth, 1);
    _divider->setVisible(_showsDivider);

    _iconView = new QLabel(m_view.get());
    _iconView->setGeometry(12, 10, kIconSize, kIconSize);
    _iconView->setAlignment(Qt::AlignCenter);

    _nameField = new QLabel(m_view.get());
    _nameField->setObjectName(QStringLiteral("speakerName"));
    // Ends 48 pixels from the right edge: 54 + (width - 54 - 28 - 20). The button starts 40 from
    // that edge, which leaves a gap of 8.
    _nameField->setGeometry(54, 8, kRowWidth - 54 - kButtonSize - 20, 20);
    _nameField->setText(_speaker->displayName());

    _transmitButton = new SVImageButton(m_view.get());
    _transmitButton->setObjectName(QStringLiteral("transmitButton"));
    _transmitButton->setGeometry(kRowWidth - kButtonSize - 12, 10, kButtonSize, kButtonSize);
    QObject::connect(_transmitButton, &QAbstractButton::clicked, m_view.get(), [this] { toggleTransmit(); });

    _volumeView = new QWidget(m_view.get());
    _volumeView->setGeometry(54, 32, kRowWidth - 54 - 12, kVolumeViewHeight);
    _muteButton = new SVImageButton(_volumeView);
    _muteButton->setObjectName(QStringLiteral("muteButton"));
    // Named from the start: a group's row never shows its volume, nor follows the mute.
    _muteButton->setAccessibleName(QObject::tr("mute"));
    _muteButton->setGeometry(0, 2, 20, 20);
    QObject::connect(_muteButton, &QAbstractButton::clicked, m_view.get(), [this] { toggleMute(); });
    _volumeSlider = new SVHorizontalSlider(_volumeView);
    _volumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    _volumeSlider->setGeometry(26, 0, _volumeView->width() - 26, kVolumeViewHeight);
    // Covers the same area as the mute button and slider; setLinksVolumeToSystem shows either this
    // label or those two.
    _volumeLinkedField = new QLabel(QObject::tr("Volume follows the system volume"), _volumeView);
    _volumeLinkedField->setGeometry(0, 0, _volumeView->width(), kVolumeViewHeight);
    _volumeLinkedField->setVisible(false);

    const unsigned type = _speaker->speakerType();
    // Has to be settled before the height, the slider's setup and the first refresh, which all
    // depend on it.
    if (type == CWSpeakerTypeGroup)
        _hidesVolume = true;
    // The local speaker's row gets no Hide menu.
    if (type != CWSpeakerTypeLocal) {
        // Not localised: the prefix goes in front of a name in any language.
        _menu = new QMenu(m_view.get());
        QAction *item = _menu->addAction(QStringLiteral("Hide ") + _speaker->displayName());
        // Hiding removes this row, and the menu with it: hide once the menu has finished handling
        // the click that chose the item, not from inside that click.
        QObject::connect(item, &QAction::triggered, m_view.get(), [this] { hide(); }, Qt::QueuedConnection);
        m_view->setContextMenu(_menu);
    }

    if (_hidesVolume) {
        _volumeView->setVisible(false);
        // The row gives up the height of the volume strip except for 5 pixels.
        m_view->setFixedHeight(kRowHeight - (kVolumeViewHeight - 5));
        speakerDidChangeState();
    } else {
        // The range is set before speakerDidChangeVolume puts the first value on the slider. An
        // increment of 0.05 makes 20 steps from silent to full.
        _volumeSlider->setMinValue(0.0);
        _volumeSlider->setMaxValue(1.0);
        _volumeSlider->setIncrement(0.05);
        QObject::connect(_volumeSlider, &RRSliderView::action, m_view.get(), [this] { slideVolume(); });
        _volumeSlider->setKnobOverhang(0);
        _volumeSlider->loadImages();
        speakerDidChangeState();
        speakerDidChangeVolume();
    }

    // Comes last, so a notification finds all the widgets in place. One callback serves them all,
    // and speakerNotification tells them apart by name.
    m_speakerObserver.observe(QString(), _speaker.get(), [this](const Notification &n) { speakerNotification(n); });
}

void SVSpeakerViewController::setShowsDivider(bool showsDivider)
{
    _showsDivider = showsDivider;
    _divider->setVisible(showsDivider);
}

void SVSpeakerViewController::setLinksVolumeToSystem(bool links)
{
    // Remembered for a group's row too, although nothing on it changes.
    _linksVolumeToSystem = links;
    if (_hidesVolume)
        return;
    _muteButton->setVisible(!links);
    _volumeSlider->setVisible(!links);
    _volumeLinkedField->setVisible(links);
}

void SVSpeakerViewController::slideVolume()
{
    // The speaker's volume notification must not move the knob under the user's hand.
    _isChangingVolume = true;
    _speaker->setVolume(_volumeSlider->floatValue());
    _isChangingVolume = false;
}

void SVSpeakerViewController::toggleMute()
{
    _isChangingVolume = true;
    _speaker->setMuted(!_speaker->muted());
    _isChangingVolume = false;
    // A volume notification sent during setMuted is skipped because of the flag, so the button is
    // refreshed by hand.
    muteDidChange();
}

void SVSpeakerViewController::toggleTransmit()
{
    // Leaves the button as it is; its new look comes with the speaker's state notification.
    _speaker->toggleTransmit();
}

void SVSpeakerViewController::hide()
{
    // Does nothing when the cabinet no longer exists.
    if (auto cabinet = m_cabinet.lock())
        cabinet->hideSpeaker(_speaker);
}

void SVSpeakerViewController::enableControls(bool enabled)
{
    // Every row has the transmit button, so it is set before the early return. Elsewhere volume
    // and mute follow it, which means they are locked too while a connect or disconnect is under
    // way.
    _transmitButton->setEnabled(enabled);
    if (_hidesVolume)
        return;
    _volumeSlider->setEnabled(enabled);
    _muteButton->setEnabled(enabled);
}

void SVSpeakerViewController::speakerNotification(const Notification &notification)
{
    if (notification.name == CWSpeakerDidChangeStateNotification) {
        speakerDidChangeState();
    } else if (notification.name == CWSpeakerDidChangeVolumeNotification) {
        // Skips the echo of the row's own change, which would otherwise set the knob during a
        // slide.
        if (!_isChangingVolume)
            speakerDidChangeVolume();
    } else if (notification.name == CWSpeakerDidChangeNameNotification) {
        _nameField->setText(_speaker->displayName());
    } else if (notification.name == CWSpeakerDidReceiveErrorNotification) {
        // A notification without that key yields a default-constructed Error.
        speakerDidReceiveError(notification.userInfo.value(CWSpeakerErrorKey).value<Error>());
    }
}

// Works out the whole look from the speaker's present state and not from the notification, so
// loadView can call it for the first display as well.
void SVSpeakerViewController::speakerDidChangeState()
{
    _iconView->setPixmap(_speaker->icon().pixmap(kIconSize, kIconSize));
    const std::uint32_t state = _speaker->state();
    const StateLook *look = nullptr;
    for (const StateLook &candidate : kStateLooks) {
        if (candidate.state == state)
            look = &candidate;
    }
    // A state without an entry in kStateLooks leaves look null and trips this check, so a new
    // state needs a line in that table.
    FN_ASSERT(look, qPrintable(QStringLiteral("Unknown speaker state:%1").arg(int(state))));
    QString image = QLatin1String(look->image);
    QString pressedImage = QLatin1String(look->pressedImage);
    QString description = QObject::tr(look->description);
    bool enabled = look->enabled;
    // A speaker that cannot play as asked says so in every state, and stays clickable.
    if (_speaker->hasTransmissionProblem()) {
        image = QStringLiteral("sv_transmit_btn_error");
        pressedImage = QStringLiteral("sv_transmit_btn_error_pressed");
        description = QObject::tr("warning");
        // A connecting speaker, for example, has its button disabled by the table; with a problem
        // it shows the error image and can be clicked.
        enabled = true;
    }
    _transmitButton->setImages(image, pressedImage);
    // An image alone: what the button does now is both what a screen reader names it and its
    // description.
    _transmitButton->setAccessibleName(description);
    _transmitButton->setAccessibleDescription(description);
    enableControls(enabled);
}

void SVSpeakerViewController::speakerDidChangeVolume()
{
    // On a group's row the slider was never given its range or images.
    if (_hidesVolume)
        return;
    showVolumeOnSlider(_speaker->volume());
    muteDidChange();
}

void SVSpeakerViewController::showVolumeOnSlider(float volume)
{
    // Setting the value from here sends no action: nothing goes back to the speaker.
    _volumeSlider->setFloatValue(volume);
}

void SVSpeakerViewController::muteDidChange()
{
    const bool muted = _speaker->muted();
    // The image shows the present state and the text names what a click will do: a muted speaker
    // has the mute image and the text "unmute".
    _muteButton->setImages(muted ? QStringLiteral("sv_vol_mute") : QStringLiteral("sv_vol_unmute"),
                           muted ? QStringLiteral("sv_vol_mute_pressed") : QStringLiteral("sv_vol_unmute_pressed"));
    const QString description = muted ? QObject::tr("unmute") : QObject::tr("mute");
    _muteButton->setAccessibleName(description);
    _muteButton->setAccessibleDescription(description);
}
