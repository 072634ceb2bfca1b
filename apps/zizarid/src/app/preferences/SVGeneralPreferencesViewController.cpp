#include "app/preferences/SVPreferencesPanes.h"

#include "app/CWApplicationPolicies.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "remote/CWRemoteControlUnit.h"
#include "riravever/RRAppIconLocationMatrix.h"
#include "shell/CWAudioDeviceCatalog.h"
#include "shell/CWPreferences.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The software-update settings are the base library's, kept beside the application's own.
const QString kVersionCheckEnabledKey = QStringLiteral("versionCheckEnabled");
const QString kDownloadTestUpdatesKey = QStringLiteral("downloadTestUpdates");
const QString kTestReleasesPage = QStringLiteral("support/ping/SV-TestReleases.php");

/// The devices the local speaker may play on: neither AirPlay nor Bluetooth outputs, and no entry
/// for "whatever the default is".
std::vector<std::shared_ptr<LMKAudioDevice>> localOutputDevices()
{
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

    mSoftwareUpdateBtn = new QCheckBox(tr("Check for updates automatically"));
    mSoftwareUpdateBtn->setObjectName(QStringLiteral("mSoftwareUpdateBtn"));
    mTestReleasesButton = new QComboBox;
    mTestReleasesButton->setObjectName(QStringLiteral("mTestReleasesButton"));
    mTestReleasesButton->addItem(tr("Releases"), int(Releases));
    mTestReleasesButton->addItem(tr("Test releases"), int(TestReleases));
    mLearnMoreButton = new QPushButton(tr("Learn More…"));
    mLearnMoreButton->setObjectName(QStringLiteral("mLearnMoreButton"));
    mCheckNowButton = new QPushButton(tr("Check Now"));
    mCheckNowButton->setObjectName(QStringLiteral("mCheckNowButton"));
    auto *updateType = new QHBoxLayout;
    updateType->addWidget(new QLabel(tr("Download:")));
    updateType->addWidget(mTestReleasesButton);
    updateType->addWidget(mLearnMoreButton);
    updateType->addStretch();
    auto *update = new QVBoxLayout;
    update->addWidget(mSoftwareUpdateBtn);
    update->addLayout(updateType);
    update->addWidget(mCheckNowButton, 0, Qt::AlignLeft);
    form->addRow(tr("Software update:"), update);

    auto *location = new QVBoxLayout;
    mAppIconLocationMatrix = RRMakeAppIconLocationMatrix(m_view.get(), location);
    form->addRow(tr("Show Zizarid:"), location);

    connect(mLocalOutputPopup, &QComboBox::activated, this, [this] { changedLocalOutputDevice(); });
    connect(mRemoteControlAllow, &QCheckBox::clicked, this, [this] { changedRemoteControlAllow(); });
    connect(mReverseConnectEnable, &QCheckBox::clicked, this, [this] { changedReverseConnectEnable(); });
    connect(mSoftwareUpdateBtn, &QCheckBox::clicked, this, [this] { changedSoftwareUpdate(); });
    connect(mTestReleasesButton, &QComboBox::activated, this, [this] { changedUpdateType(); });
    connect(mLearnMoreButton, &QPushButton::clicked, this, [this] { clickedLearnMore(); });
    connect(mCheckNowButton, &QPushButton::clicked, this, [this] { checkForUpdate(); });
    connect(mAppIconLocationMatrix, &QButtonGroup::idClicked, this, [this] { changedAppIconLocation(); });

    // The device list follows the devices, their names, data sources and connections.
    const auto refresh = [this](const Notification &) { reloadDevices(); };
    m_deviceObserver.observe(LMKAudioDeviceCenterDevicesDidChangeNotification, nullptr, refresh);
    m_deviceObserver.observe(LMKAudioDeviceNameDidChangeNotification, nullptr, refresh);
    m_deviceObserver.observe(LMKAudioDeviceDataSourceDidChangeNotification, nullptr, refresh);
    m_deviceObserver.observe(LMKAudioDeviceConnectedDidChangeNotification, nullptr, refresh);

    reloadPreferences();
}

SVGeneralPreferencesViewController::~SVGeneralPreferencesViewController() = default;

void SVGeneralPreferencesViewController::reloadPreferences()
{
    CWPreferences &prefs = m_environment.prefs();
    reloadDevices();

    CWRemoteControlUnit *unit = m_environment.remoteControlUnit;
    const bool reverseConnect = unit && unit->isReverseConnectEnabled();
    mReverseConnectEnable->setEnabled(unit != nullptr);
    mReverseConnectEnable->setChecked(reverseConnect);
    mRemoteControlAllow->setChecked(unit && unit->isEnabled());
    mRemoteControlAllow->setEnabled(reverseConnect);

    mSoftwareUpdateBtn->setChecked(prefs.defaults().boolForKey(kVersionCheckEnabledKey).value_or(false));
    const bool testUpdates = prefs.defaults().boolForKey(kDownloadTestUpdatesKey).value_or(false);
    mTestReleasesButton->setCurrentIndex(mTestReleasesButton->findData(int(testUpdates ? TestReleases : Releases)));

    if (QAbstractButton *row = mAppIconLocationMatrix->button(int(prefs.appIconLocation())))
        row->setChecked(true);
}

void SVGeneralPreferencesViewController::reloadDevices()
{
    const auto stored = LMKAudioDeviceCenter::sharedCenter().deviceWithArchive(m_environment.prefs().localPlaybackDeviceArchive());
    mLocalOutputPopup->clear();
    for (const auto &device : localOutputDevices()) {
        mLocalOutputPopup->addItem(device->deviceName(), device->deviceUID());
        if (stored && stored->deviceUID() == device->deviceUID())
            mLocalOutputPopup->setCurrentIndex(mLocalOutputPopup->count() - 1);
    }
    if (!stored)
        mLocalOutputPopup->setCurrentIndex(-1);
}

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

void SVGeneralPreferencesViewController::changedReverseConnectEnable()
{
    CWRemoteControlUnit *unit = m_environment.remoteControlUnit;
    if (!unit)
        return;
    const bool enable = mReverseConnectEnable->isChecked();
    unit->setReverseConnectEnabled(enable);
    // Remote control comes through the connection back: without it there is none.
    if (!enable) {
        mRemoteControlAllow->setChecked(false);
        unit->setEnabled(false);
    }
    mRemoteControlAllow->setEnabled(enable);
}

void SVGeneralPreferencesViewController::changedSoftwareUpdate()
{
    m_environment.prefs().defaults().setBool(mSoftwareUpdateBtn->isChecked(), kVersionCheckEnabledKey);
}

void SVGeneralPreferencesViewController::changedUpdateType()
{
    m_environment.prefs().defaults().setBool(mTestReleasesButton->currentData().toInt() == TestReleases,
                                             kDownloadTestUpdatesKey);
}

void SVGeneralPreferencesViewController::clickedLearnMore()
{
    const QUrl page = CWApplicationPolicies::webURL(kTestReleasesPage);
    if (m_environment.openURL)
        m_environment.openURL(page);
    else
        QDesktopServices::openUrl(page);
}

void SVGeneralPreferencesViewController::changedAppIconLocation()
{
    m_environment.prefs().setAppIconLocation(mAppIconLocationMatrix->checkedId());
}

void SVGeneralPreferencesViewController::checkForUpdate()
{
    // The Alt key stands for the Option key.
    if (QApplication::keyboardModifiers() & Qt::AltModifier) {
        if (m_environment.checkForDeveloperNews)
            m_environment.checkForDeveloperNews();
    } else if (m_environment.checkForUpdate) {
        m_environment.checkForUpdate();
    }
}
