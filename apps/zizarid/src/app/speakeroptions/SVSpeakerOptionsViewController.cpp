/*
 * Builds the widget for one speaker and carries the user's changes back to the model. A panel
 * works in one of two modes fixed at construction: with a live CWSpeaker, or with only a stored
 * record and no speaker object. The factories refuse types without a nib name before the
 * constructor builds the view. Slider moves go on to the speaker, the label and the preferences,
 * while clicks on the hide box go to the cabinet. After loading, statistics change only when the
 * owner calls updateStatistics.
 */
#include "app/speakeroptions/SVSpeakerOptionsViewController.h"

#include "app/CWTemplateImage.h"
#include "app/speakeroptions/SVSyncSlider.h"
#include "shell/CWPreferences.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinet.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>

#include <cmath>

namespace {

constexpr int kOptionsIconSize = 32;

// A missing or non-numeric type becomes CWSpeakerTypeNone, which has no case in
// nibNameForSpeakerType, so withHiddenRecord refuses such a record.
unsigned recordType(const QVariantMap &record)
{
    bool ok = false;
    const unsigned type = record.value(CWHiddenSpeakerTypeKey).toUInt(&ok);
    return ok ? type : CWSpeakerTypeNone;
}

// Looks the collector up by the speaker's address. Callers rule out hidden panels first, since
// those have no speaker to dereference.
std::shared_ptr<CWStatisticsCollector> collectorOf(const CWSpeaker &speaker)
{
    return CWStatisticsManager::sharedManager().collectorForSpeaker(&speaker);
}

} // namespace

QString SVSpeakerOptionsViewController::nibNameForSpeakerType(unsigned type)
{
    // The empty result is also the factories' test for "no panel", so a type gets a panel only
    // once it has a case here.
    switch (type) {
    case CWSpeakerTypeLocal:
        return QStringLiteral("SVLocalSpeakerOptionsView");
    case CWSpeakerTypeRemote:
        return QStringLiteral("SVAirplaySpeakerOptionsView");
    case CWSpeakerTypeBluetooth:
        return QStringLiteral("SVBluetoothSpeakerOptionsView");
    case CWSpeakerTypeChromecast:
        return QStringLiteral("SVChromecastSpeakerOptionsView");
    default:
        return {};
    }
}

QString SVSpeakerOptionsViewController::syncLabelText(float offset)
{
    // The test comes before rounding: 0.0005 gives "Default", but 0.004 gives "0.00" and -0.004
    // gives "-0.00".
    if (std::fabs(offset) < 0.001f)
        return QObject::tr("Default");
    return QString::asprintf("%.2f", double(offset));
}

std::unique_ptr<SVSpeakerOptionsViewController>
SVSpeakerOptionsViewController::withSpeaker(std::shared_ptr<CWSpeaker> speaker, std::weak_ptr<CWSpeakerCabinet> cabinet,
                                            CWPreferences &preferences)
{
    if (!speaker || nibNameForSpeakerType(speaker->speakerType()).isEmpty())
        return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<SVSpeakerOptionsViewController>(
        new SVSpeakerOptionsViewController(std::move(speaker), {}, std::move(cabinet), preferences));
}

std::unique_ptr<SVSpeakerOptionsViewController>
SVSpeakerOptionsViewController::withHiddenRecord(const QVariantMap &record, std::weak_ptr<CWSpeakerCabinet> cabinet,
                                                 CWPreferences &preferences)
{
    if (nibNameForSpeakerType(recordType(record)).isEmpty())
        return nullptr;
    // The null speaker is what marks the panel as hidden.
    return std::unique_ptr<SVSpeakerOptionsViewController>(
        new SVSpeakerOptionsViewController(nullptr, record, std::move(cabinet), preferences));
}

// _isHidden reads the member _speaker, not the argument, and so relies on _speaker being declared
// before it. The preferences are held by reference and must outlive the panel. loadView runs last
// because it uses these members.
SVSpeakerOptionsViewController::SVSpeakerOptionsViewController(std::shared_ptr<CWSpeaker> speaker, const QVariantMap &record,
                                                               std::weak_ptr<CWSpeakerCabinet> cabinet,
                                                               CWPreferences &preferences)
    : _speaker(std::move(speaker)), _record(record), _isHidden(_speaker == nullptr), m_cabinet(std::move(cabinet)),
      m_preferences(preferences)
{
    loadView();
}

SVSpeakerOptionsViewController::~SVSpeakerOptionsViewController()
{
    // The view is null here if its parent widget has already deleted it. The slider and the box
    // went with it, so their raw pointers must not be touched.
    if (!m_view)
        return;
    // A panel may go while its own hide box is telling of a click: its view goes a moment later,
    // with nothing left to call back.
    QObject::disconnect(_syncSlider, nullptr, m_view, nullptr);
    QObject::disconnect(_hideCheckbox, nullptr, m_view, nullptr);
    // deleteLater waits for the event loop, so the view is hidden now to vanish from the list at
    // once.
    m_view->hide();
    m_view->deleteLater();
}

QString SVSpeakerOptionsViewController::name() const
{
    if (_speaker)
        return _speaker->displayName();
    // A record without a display name, or with an empty one, falls back to the plain name.
    const QString displayName = _record.value(CWHiddenSpeakerDisplayNameKey).toString();
    return displayName.isEmpty() ? _record.value(CWHiddenSpeakerNameKey).toString() : displayName;
}

unsigned SVSpeakerOptionsViewController::speakerType() const
{
    return _speaker ? _speaker->speakerType() : recordType(_record);
}

QString SVSpeakerOptionsViewController::longIdentifier() const
{
    return _speaker ? _speaker->longIdentifier() : _record.value(CWHiddenSpeakerLongIdentifierKey).toString();
}

void SVSpeakerOptionsViewController::loadView()
{
    // The frame has no parent yet; it gets one when the window controller inserts it into its list
    // layout.
    auto *view = new QFrame;
    m_view = view;
    view->setObjectName(nibNameForSpeakerType(speakerType()));
    view->setFrameShape(QFrame::StyledPanel);
    auto *grid = new QGridLayout(view);

    _iconView = new QLabel(view);
    _iconView->setFixedSize(kOptionsIconSize, kOptionsIconSize);
    _name = new QLabel(view);
    _name->setObjectName(QStringLiteral("name"));
    QFont bold = _name->font();
    bold.setBold(true);
    _name->setFont(bold);
    _hideCheckbox = new QCheckBox(QObject::tr("Hide"), view);
    _hideCheckbox->setObjectName(QStringLiteral("hideCheckbox"));
    _hideCheckbox->setToolTip(QObject::tr("Hidden speakers are not listed in the speaker window and the menus."));
    auto *syncTitle = new QLabel(QObject::tr("Sync offset:"), view);
    _syncSlider = new SVSyncSlider(view);
    _syncSlider->setObjectName(QStringLiteral("syncSlider"));
    _syncSlider->setAccessibleName(QObject::tr("Sync Offset"));
    _syncSlider->setToolTip(QObject::tr("Seconds this speaker plays later (or earlier). Space or a double click resets it."));
    syncTitle->setBuddy(_syncSlider);
    _syncLabel = new QLabel(view);
    _syncLabel->setObjectName(QStringLiteral("syncLabel"));
    // Room for more than the longest usual text, so that the slider does not change width as the
    // label goes from "Default" to "-0.25".
    _syncLabel->setMinimumWidth(_syncLabel->fontMetrics().horizontalAdvance(QStringLiteral("-0.00 Default")));
    _syncLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    grid->addWidget(_iconView, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(_name, 0, 1, 1, 2);
    grid->addWidget(_hideCheckbox, 0, 3, Qt::AlignRight);
    grid->addWidget(syncTitle, 1, 1);
    grid->addWidget(_syncSlider, 1, 2);
    grid->addWidget(_syncLabel, 1, 3);
    grid->setColumnStretch(2, 1);
    // For other types _statistics stays null, which updateStatistics checks. A hidden AirPlay
    // speaker gets the label too, but it stays empty.
    if (speakerType() == CWSpeakerTypeRemote) {
        _statistics = new QLabel(view);
        _statistics->setObjectName(QStringLiteral("statistics"));
        _statistics->setTextInteractionFlags(Qt::TextSelectableByMouse);
        _statistics->setWordWrap(true);
        grid->addWidget(_statistics, 2, 1, 1, 3);
    }

    QObject::connect(_syncSlider, &SVSyncSlider::syncAction, view, [this] { syncSliderAction(); });
    // clicked is sent for the user's clicks and not for setChecked, so ticking the box below does
    // not call toggleHide.
    QObject::connect(_hideCheckbox, &QCheckBox::clicked, view, [this] { toggleHide(); });

    // A hidden panel must return here, as everything below dereferences _speaker.
    if (_isHidden) {
        _hideCheckbox->setChecked(true);
        _name->setText(name());
        _syncSlider->setEnabled(false);
        _syncLabel->clear();
        return;
    }
    const QColor ink = view->palette().color(QPalette::WindowText);
    _iconView->setPixmap(CWTemplateIcon(_speaker->icon(), QSize(kOptionsIconSize, kOptionsIconSize), ink).pixmap(kOptionsIconSize, kOptionsIconSize));
    _name->setText(_speaker->displayName());
    _syncSlider->setOffset(_speaker->syncOffset());
    showSyncLabelFromOffset(_speaker->syncOffset());
    updateStatistics();
}

std::optional<QString> SVSpeakerOptionsViewController::statistics() const
{
    // No value means the panel has no statistics at all and is left out of the copied text. An
    // AirPlay speaker without a collector gives an empty string instead and is still listed by
    // name.
    if (_isHidden || speakerType() != CWSpeakerTypeRemote)
        return std::nullopt;
    const auto collector = collectorOf(*_speaker);
    if (!collector)
        return QString();
    QStringList lines;
    const auto dictionary = collector->statisticsDictionary(); // sorted by key
    // An entry whose storage is null still gets its line, with nothing after the colon.
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it)
        lines << QStringLiteral("%1: %2").arg(it.key(), it.value() ? it.value()->viewableDescription() : QString());
    return lines.join(QLatin1Char('\n'));
}

void SVSpeakerOptionsViewController::updateStatistics()
{
    if (_isHidden || speakerType() != CWSpeakerTypeRemote || !_statistics)
        return;
    const auto collector = collectorOf(*_speaker);
    // Only the audio entry is shown live. Without a collector or that entry the text is cleared,
    // so no old figures stay on screen.
    const auto audio = collector ? collector->storageForKey(kCWStatisticsAudioKey) : nullptr;
    _statistics->setText(audio ? QObject::tr("Statistics: %1").arg(audio->viewableDescription()) : QString());
}

void SVSpeakerOptionsViewController::showSyncLabelFromOffset(float offset)
{
    _syncLabel->setText(syncLabelText(offset));
}

void SVSpeakerOptionsViewController::syncSliderAction()
{
    // The slider is disabled on a hidden panel, but this method is public and can be called
    // directly.
    if (!_speaker)
        return;
    // Narrowed to float once, so that the speaker, the label and the preferences all get the same
    // value.
    const float offset = float(_syncSlider->offset());
    _speaker->setSyncOffset(offset);
    showSyncLabelFromOffset(offset);
    m_preferences.setSyncOffset(offset, _speaker->longIdentifier());
}

void SVSpeakerOptionsViewController::toggleHide()
{
    // The panel does not keep the cabinet alive: once it is gone, a click does nothing. The local
    // pointer holds it for the length of the call. The rebuild that follows can destroy this
    // panel, so no member should be used after hideSpeaker or unhideSpeaker. _isHidden is not
    // flipped, as a panel is replaced rather than converted.
    const auto cabinet = m_cabinet.lock();
    if (!cabinet)
        return;
    // The list is rebuilt by the cabinet's notifications.
    if (_isHidden)
        cabinet->unhideSpeaker(_record);
    else
        cabinet->hideSpeaker(_speaker);
}
