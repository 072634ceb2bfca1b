/*
 * Builds a form of settings controls, fills them from the environment's preferences and
 * remote-control unit, and stores each user change as it is made. Data runs two ways that stay
 * apart: the reload methods set the controls from stored state, and the `changed…` methods, run by
 * signals for user actions, write the controls back. Remote control depends on the connection
 * back, so the two boxes are kept in step both on reload and on a click. Device notifications
 * rebuild just the output list, again from the stored choice.
 */
#include "app/preferences/SVPreferencesPanes.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "remote/CWRemoteControlUnit.h"
#include "riravever/RRAppIconLocationMatrix.h"
#include "shell/CWAudioDeviceCatalog.h"
#include "shell/CWPreferences.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
/// The devices the local speaker may play on: neither AirPlay nor Bluetooth outputs, and no entry
/// for "whatever the default is".
std::vector<std::shared_ptr<LMKAudioDevice>> localOutputDevices()
{
    // The list is filtered anew on each call, so it follows whatever devices are connected at that
    // moment, in the center's order.
    std::vector<std::shared_ptr<LMKAudioDevice>> devices;
    for (const auto &device : LMKAudioDeviceCenter::sharedCenter().connectedOutputDevices())
        if (!device->isBluetooth() && !CWAudioDeviceCatalog::isAirPlayDeviceUID(device->deviceUID()))
            devices.push_back(device);
    return devices;
}
} // namespace

CWPreferences &SVPreferencesEnvironment::prefs() const
{
    return preferences ? *preferences : CWPreferences::sharedPrefs();
}

SVGeneralPreferencesViewController::SVGeneralPreferencesViewController(SVPreferencesEnvironment environment)
    : m_environment(std::move(environment))
{
    m_view->setObjectName(QStringLiteral("SVGeneralPreferencesView"));
    auto *form = new QFormLayout(m_view.get());
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    // Controls are made without a parent: adding them to the form, whose widget is `m_view`, hands
    // them to that widget, which deletes them.
    mLocalOutputPopup = new QComboBox;
    mLocalOutputPopup->setObjectName(QStringLiteral("mLocalOutputPopup"));
    mLocalOutputPopup->setMinimumContentsLength(24);
    form->addRow(tr("Play on this computer through:"), mLocalOutputPopup);

    mReverseConnectEnable = new QCheckBox(tr("Let receivers connect back to this computer"));
    mReverseConnectEnable->setObjectName(QStringLiteral("mReverseConnectEnable"));
    mRemoteControlAllow = new QCheckBox(tr("Allow remote control from receivers"));
    mRemoteControlAllow->setObjectName(QStringLiteral("mRemoteControlAllow"));
    auto *remote = new QVBoxLayout;
    remote->addWidget(mReverseConnectEnable);
    // Indented: it depends on the box above.
    auto *allow = new QHBoxLayout;
    allow->addSpacing(20);
    allow->addWidget(mRemoteControlAllow);
    remote->addLayout(allow);
    form->addRow(tr("Remote control:"), remote);

    // Nothing in the program fetches or installs a newer one: the system's packages bring it, so
    // there is no update check to switch on, no release channel and no page to read about them.
    mUpdatesNote = new QLabel(tr("Updates come with the system's packages."));
    mUpdatesNote->setObjectName(QStringLiteral("mUpdatesNote"));
    form->addRow(tr("Software update:"), mUpdatesNote);

    auto *location = new QVBoxLayout;
    // The helper gets the still empty layout and returns the button group, whose button ids
    // `reloadPreferences` and `changedAppIconLocation` use as the preference's values.
    mAppIconLocationMatrix = RRMakeAppIconLocationMatrix(m_view.get(), location);
    form->addRow(tr("Show Zizarid:"), location);

    // `activated`, `clicked` and `idClicked` report user actions, not `setCurrentIndex` or
    // `setChecked`. With `currentIndexChanged` or `toggled` here, a reload would write back what
    // it had just read.
    connect(mLocalOutputPopup, &QComboBox::activated, this, [this] { changedLocalOutputDevice(); });
    connect(mRemoteControlAllow, &QCheckBox::clicked, this, [this] { changedRemoteControlAllow(); });
    connect(mReverseConnectEnable, &QCheckBox::clicked, this, [this] { changedReverseConnectEnable(); });
    connect(mAppIconLocationMatrix, &QButtonGroup::idClicked, this, [this] { changedAppIconLocation(); });

    // The device list follows the devices, their names, data sources and connections.
    const auto refresh = [this](const Notification &) { reloadDevices(); };
    m_deviceObserver.observe(LMKAudioDeviceCenterDevicesDidChangeNotification, nullptr, refresh);
    m_deviceObserver.observe(LMKAudioDeviceNameDidChangeNotification, nullptr, refresh);
    m_deviceObserver.observe(LMKAudioDeviceDataSourceDidChangeNotification, nullptr, refresh);
    m_deviceObserver.observe(LMKAudioDeviceConnectedDidChangeNotification, nullptr, refresh);

    // Comes last because it writes to the controls made above.
    reloadPreferences();
}

SVGeneralPreferencesViewController::~SVGeneralPreferencesViewController() = default;

// Without a remote-control unit both boxes end up unticked and disabled.
void SVGeneralPreferencesViewController::reloadPreferences()
{
    CWPreferences &prefs = m_environment.prefs();
    reloadDevices();

    CWRemoteControlUnit *unit = m_environment.remoteControlUnit;
    const bool reverseConnect = unit && unit->isReverseConnectEnabled();
    mReverseConnectEnable->setEnabled(unit != nullptr);
    mReverseConnectEnable->setChecked(reverseConnect);
    // Shows the unit's own setting even while the box is disabled; whether it can be clicked
    // depends on the connection back alone.
    mRemoteControlAllow->setChecked(unit && unit->isEnabled());
    mRemoteControlAllow->setEnabled(reverseConnect);

    // `button` gives null for a stored value no button has as its id; the selection is then left
    // as it was.
    if (QAbstractButton *row = mAppIconLocationMatrix->button(int(prefs.appIconLocation())))
        row->setChecked(true);
}

// Finds the current entry from the stored archive, not from what the popup showed before, so a
// refresh during device changes loses no stored choice.
void SVGeneralPreferencesViewController::reloadDevices()
{
    const auto stored = LMKAudioDeviceCenter::sharedCenter().deviceWithArchive(m_environment.prefs().localPlaybackDeviceArchive());
    mLocalOutputPopup->clear();
    for (const auto &device : localOutputDevices()) {
        mLocalOutputPopup->addItem(device->deviceName(), device->deviceUID());
        // Devices are matched by UID, not by pointer or name. The item just added is at count - 1:
        // if the stored device is added second, the count is 2 and index 1 becomes current.
        if (stored && stored->deviceUID() == device->deviceUID())
            mLocalOutputPopup->setCurrentIndex(mLocalOutputPopup->count() - 1);
    }
    // A combo box makes the first item added to it current by itself; -1 takes that back, so that
    // no device looks chosen when none is stored.
    if (!stored)
        mLocalOutputPopup->setCurrentIndex(-1);
}

// The popup holds UIDs but the preference holds an archive, so the device is looked up first. If
// it has gone since the list was filled, the stored choice stays.
void SVGeneralPreferencesViewController::changedLocalOutputDevice()
{
    const QString uid = mLocalOutputPopup->currentData().toString();
    if (const auto device = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(uid, false))
        m_environment.prefs().setLocalPlaybackDeviceArchive(device->deviceArchive());
}

void SVGeneralPreferencesViewController::changedRemoteControlAllow()
{
    if (m_environment.remoteControlUnit)
        m_environment.remoteControlUnit->setEnabled(mRemoteControlAllow->isChecked());
}

// Switching off also withdraws remote control; switching on only makes its box available. After
// off and on again, the second box is enabled but unticked and needs a click of its own.
void SVGeneralPreferencesViewController::changedReverseConnectEnable()
{
    CWRemoteControlUnit *unit = m_environment.remoteControlUnit;
    if (!unit)
        return;
    const bool enable = mReverseConnectEnable->isChecked();
    unit->setReverseConnectEnabled(enable);
    // Remote control comes through the connection back: without it there is none.
    if (!enable) {
        // `setChecked` emits no `clicked`, so `changedRemoteControlAllow` does not run and the
        // unit has to be told directly.
        mRemoteControlAllow->setChecked(false);
        unit->setEnabled(false);
    }
    mRemoteControlAllow->setEnabled(enable);
}

void SVGeneralPreferencesViewController::changedAppIconLocation()
{
    m_environment.prefs().setAppIconLocation(mAppIconLocationMatrix->checkedId());
}
