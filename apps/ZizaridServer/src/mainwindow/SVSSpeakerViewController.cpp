/*
 * Builds one fixed-size speaker row and runs its transmit switch as a small state machine. The
 * constructor makes the widgets once and ends in updateInterface(), which folds the speaker's
 * connected flag into _state and then redraws button, name and slider. A click sends a request to
 * the current client and leaves a switching state, which ends when updateInterface() finds the
 * flag flipped or when a matching error arrives. Nothing here watches the speaker itself, so the
 * owner calls updateInterface() after the speaker changes.
 */
#include "mainwindow/SVSSpeakerViewController.h"

#include "Glue/SVSZizaridManagerInterface.h"

#include "dezovurodarazar/remote/SVSRemoteSpeaker.h"
#include "dizevozov/SVBackgroundView.h"
#include "dizevozov/SVColors.h"
#include "dizevozov/SVHorizontalSlider.h"
#include "dizevozov/SVImageButton.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Assert.h"

#include <QLabel>

namespace {

constexpr int kButtonSize = 28;

} // namespace

SVSSpeakerViewController::SVSSpeakerViewController(std::shared_ptr<SVSRemoteSpeaker> speaker,
                                                   SVSZizaridManagerInterface &manager)
    : _speaker(std::move(speaker)), m_manager(manager)
{
    FN_ASSERT(_speaker != nullptr, "speaker != nil");
    loadView();
}

// Defaulted here because the header only forward-declares SVBackgroundView and unique_ptr needs
// the complete type to delete it. Members go in reverse order of declaration, so the error
// observer is dropped before the view.
SVSSpeakerViewController::~SVSSpeakerViewController() = default;

QWidget *SVSSpeakerViewController::view() const
{
    return m_view.get();
}

// The child widgets have m_view as parent, which deletes them; the raw pointers are only borrowed.
void SVSSpeakerViewController::loadView()
{
    m_view = std::make_unique<SVWindowMovingView>(SVSColorRemoteSpeakerBackground());
    m_view->setObjectName(QStringLiteral("remoteSpeakerRow"));
    // Settled first, because the row height, the slider's setup and later volume updates depend on
    // it.
    _hidesVolume = _hidesVolume || _speaker->type() == SVDodovevazuSpeakerTypeGroup;
    m_view->setFixedSize(kRowWidth, _hidesVolume ? kGroupRowHeight : kRowHeight);

    _divider = new SVBackgroundView(SVSColorSpeakerDivider(), m_view.get());
    _divider->setGeometry(0, 0, kRowWidth, 1);
    _divider->setVisible(_showsDivider);

    _nameField = new QLabel(m_view.get());
    _nameField->setObjectName(QStringLiteral("speakerName"));
    // 320 - 14 - 28 - 24 = 254 wide, so the name ends at 268, 12 short of the button at 280.
    _nameField->setGeometry(14, 8, kRowWidth - 14 - kButtonSize - 24, 20);
    QPalette palette = _nameField->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    _nameField->setPalette(palette);

    _transmitButton = new SVImageButton(m_view.get());
    _transmitButton->setObjectName(QStringLiteral("transmitButton"));
    // Centred on the height set above: y is 14 in a row of 56 and 4 in a group row of 36.
    _transmitButton->setGeometry(kRowWidth - kButtonSize - 12, (m_view->height() - kButtonSize) / 2, kButtonSize, kButtonSize);
    QObject::connect(_transmitButton, &QAbstractButton::clicked, m_view.get(), [this] { toggleTransmit(); });

    _volumeSlider = new SVHorizontalSlider(m_view.get());
    _volumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    _volumeSlider->setGeometry(14, 30, kRowWidth - 14 - kButtonSize - 24, 20);
    // A group's slider still exists, so volumeSlider() is not null, but it gets no range, images
    // or connection.
    if (_hidesVolume) {
        _volumeSlider->setVisible(false);
    } else {
        _volumeSlider->setMinValue(0.0);
        _volumeSlider->setMaxValue(1.0);
        _volumeSlider->setIncrement(0.05);
        QObject::connect(_volumeSlider, &RRSliderView::action, m_view.get(), [this] { slideVolume(); });
        _volumeSlider->loadImages();
    }
    _state = _speaker->isConnected() ? StateOn : StateOff;
    updateInterface();
}

// Only swaps the object: nothing is redrawn until updateInterface(), and the row keeps the height
// and slider choice made from the first speaker's type.
void SVSSpeakerViewController::setSpeaker(std::shared_ptr<SVSRemoteSpeaker> speaker)
{
    FN_ASSERT(speaker != nullptr, "speaker != nil");
    _speaker = std::move(speaker);
}

void SVSSpeakerViewController::setShowsDivider(bool showsDivider)
{
    _showsDivider = showsDivider;
    _divider->setVisible(showsDivider);
}

void SVSSpeakerViewController::slideVolume()
{
    if (const auto zizarid = m_manager.currentZizarid())
        zizarid->setSpeakerVolume(_volumeSlider->doubleValue(), _speaker->longIdentifier());
}

void SVSSpeakerViewController::toggleTransmit()
{
    const auto zizarid = m_manager.currentZizarid();
    if (!zizarid)
        return;
    // The direction comes from the speaker's own flag, not from _state.
    const bool connected = _speaker->isConnected();
    const bool sent = connected ? zizarid->disconnectSpeakerWithIdentifier(_speaker->longIdentifier())
                                : zizarid->connectToSpeakerWithIdentifier(_speaker->longIdentifier());
    // A request that was not sent leaves the state as it was, so the button stays usable.
    if (!sent)
        return;
    _state = connected ? StateSwitchingOff : StateSwitchingOn;
    updateInterface();
    if (!m_errorObserver) {
        m_errorObserver = std::make_unique<NotificationObserver>();
        m_errorObserver->observe(CWRClientErrorNotification, nullptr, [this](const Notification &n) { zizaridDidError(n); });
    }
}

// Errors of another domain or code, or about another speaker, leave this row waiting.
void SVSSpeakerViewController::zizaridDidError(const Notification &notification)
{
    const Error error = notification.userInfo.value(CWRClientErrorUserInfoKey).value<Error>();
    if (error.domain() != CWRClientErrorDomain
        || (error.code() != CWRClientConnectToSpeakerError && error.code() != CWRClientDisconnectFromSpeakerError))
        return;
    if (notification.userInfo.value(CWRClientLongIdentifierUserInfoKey).toString() != _speaker->longIdentifier())
        return;
    updateTransmit();
}

// Replaces a switching state by the speaker's real one. updateInterface() alone would keep
// StateSwitchingOn for an unconnected speaker, and the button would stay disabled.
void SVSSpeakerViewController::updateTransmit()
{
    stopObservingErrors();
    _state = _speaker->isConnected() ? StateOn : StateOff;
    updateInterface();
}

void SVSSpeakerViewController::stopObservingErrors()
{
    m_errorObserver.reset();
}

void SVSSpeakerViewController::updateInterface()
{
    const bool connected = _speaker->isConnected();
    bool enabled = true;
    switch (_state) {
    case StateOff:
    case StateOn:
        _state = connected ? StateOn : StateOff;
        break;
    // With the flag still false the button stays disabled; once it is true the state becomes
    // StateOn and the error observer goes. Switching off mirrors this.
    case StateSwitchingOn:
        if (connected) {
            _state = StateOn;
            stopObservingErrors();
        } else {
            enabled = false;
        }
        break;
    case StateSwitchingOff:
        if (connected) {
            enabled = false;
        } else {
            _state = StateOff;
            stopObservingErrors();
        }
        break;
    }
    _transmitButton->setEnabled(enabled);
    _nameField->setText(_speaker->name());
    // Read after the switch above has settled _state. A row switching on already looks on, and one
    // switching off already looks off.
    const bool on = _state == StateSwitchingOn || _state == StateOn;
    _transmitButton->setImages(on ? QStringLiteral("svs_transmit_btn_on") : QStringLiteral("svs_transmit_btn"),
                               on ? QStringLiteral("svs_transmit_btn_on_pressed") : QStringLiteral("svs_transmit_btn_pressed"));
    const QString description = on ? QObject::tr("stop transmit") : QObject::tr("transmit");
    _transmitButton->setAccessibleName(description);
    _transmitButton->setAccessibleDescription(description);
    // While the user drags, the speaker's volume must not pull the knob away.
    if (!_hidesVolume && !_volumeSlider->isTracking())
        _volumeSlider->setFloatValue(_speaker->volume());
}
