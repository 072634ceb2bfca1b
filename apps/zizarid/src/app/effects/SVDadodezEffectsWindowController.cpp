/*
 * Builds the effects window's controls in code and keeps them in step with the patch in both
 * directions. A user's move of a slider or a boost choice goes through setPatchValue, which writes
 * the patch by key path, announces the change and, when the move is finished, commits it. The
 * patch's change and commit notifications come back to ksUpdate, which reloads the controls with
 * their signals blocked so that the reload is not taken for user input. The constructor makes all
 * controls before it observes the patch or calls ksUpdate, because ksUpdate uses them without null
 * checks. The window's frame and visible flag go to the preferences on showing and closing.
 */
#include "app/effects/SVDadodezEffectsWindowController.h"

#include "app/CWClosingWindow.h"
#include "app/effects/GEPresetsPopupMenu.h"
#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/LMEqualizer10NodePresets.h"
#include "foundation/Assert.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

namespace {

const QString kGainPath = QStringLiteral("gainNode.gain");
const QString kBalancePath = QStringLiteral("balanceNode.balance");
// Read to select the boost item; a choice in the pop-up is written through the
// gainNode.overdrive_x_ paths instead.
const QString kSmartOverdrivePath = QStringLiteral("gainNode.smartOverdrive");

// Indexed by band number, so the order must match the node's bands and there must be a title for
// each of kBandCount.
const char *const kBandTitles[] = {"32", "64", "125", "250", "500", "1K", "2K", "4K", "8K", "16K"};

/// A band's level, from its slider's steps, as "+5.5 dB": the sign says cut or boost at a glance.
QString bandLevelText(int steps)
{
    // Zero is handled apart because the signed format below would print it as "+0.0".
    if (steps == 0)
        return QObject::tr("0.0 dB");
    // The cast keeps the tenths: 55 steps / 10 gives "+5.5", where integer division would give 5.
    return QObject::tr("%1 dB").arg(QString::asprintf("%+.1f", double(steps) / SVDadodezEffectsWindowController::kBandSteps));
}

} // namespace

SVDadodezEffectsWindowController::SVDadodezEffectsWindowController(std::shared_ptr<CWAudioEffectsPatch> patch)
    : SVDadodezEffectsWindowController(std::move(patch), Environment{})
{
}

SVDadodezEffectsWindowController::SVDadodezEffectsWindowController(std::shared_ptr<CWAudioEffectsPatch> patch,
                                                                   Environment environment)
    : _patch(std::move(patch)), m_environment(std::move(environment))
{
    FN_PARAMETER_ASSERT(_patch != nullptr);
    auto *window = new CWClosingWindow([this] { windowWillClose(); });
    m_window = window;
    window->setObjectName(QStringLiteral("EffectsWindow"));
    window->setWindowTitle(QObject::tr("Effects"));
    // A utility window: kept out of the taskbar's list of windows.
    window->setWindowFlag(Qt::Tool, true);
    auto *layout = new QVBoxLayout(window);
    _effectHeaderView = makeHeader(window);
    layout->addWidget(_effectHeaderView);

    auto *presetRow = new QHBoxLayout;
    auto *presetLabel = new QLabel(QObject::tr("Equalizer preset:"), window);
    _presetPopupMenu = new GEPresetsPopupMenu(window, m_environment.presets);
    _presetPopupMenu->setObjectName(QStringLiteral("eqPreset"));
    _presetPopupMenu->setAccessibleName(QObject::tr("Equalizer Preset"));
    _presetPopupMenu->ksSetInfo({{QStringLiteral("presetsKey"), LMEqualizer10NodePresets::kGroupName}});
    _presetPopupMenu->setMinimumWidth(200);
    presetLabel->setBuddy(_presetPopupMenu);
    presetRow->addWidget(presetLabel);
    presetRow->addWidget(_presetPopupMenu, 1);
    layout->addLayout(presetRow);

    _eqView = makeEqualizer(window);
    layout->addWidget(_eqView, 1);

    // The three views have the patch as their model.
    _presetPopupMenu->setModelObject(_patch);
    // Both notifications run the same full reload, so a change made elsewhere, such as a chosen
    // preset, reaches the controls too.
    const auto refresh = [this](const Notification &) { ksUpdate(); };
    // The observed object is given as its DadodezModelObject base, whose address can differ from
    // that of the derived object.
    m_patchObserver.observe(DadodezModelObjectDidChangeNotification, static_cast<DadodezModelObject *>(_patch.get()), refresh);
    m_patchObserver.observe(DadodezModelObjectDidCommitNotification, static_cast<DadodezModelObject *>(_patch.get()), refresh);

    if (const auto frame = preferences().defaults().dataForKey(kFrameKey))
        window->restoreGeometry(*frame);
    // The sliders and readouts get their first values here, since the patch need not have changed
    // since it was made.
    ksUpdate();
}

SVDadodezEffectsWindowController::~SVDadodezEffectsWindowController()
{
    // Observation ends before the widgets go, so that no notification can run ksUpdate on deleted
    // controls.
    m_patchObserver.removeAll();
    delete m_window.data();
}

CWPreferences &SVDadodezEffectsWindowController::preferences() const
{
    return m_environment.preferences ? *m_environment.preferences : CWPreferences::sharedPrefs();
}

QWidget *SVDadodezEffectsWindowController::makeHeader(QWidget *parent)
{
    auto *header = new QWidget(parent);
    header->setObjectName(QStringLiteral("effectsHeader"));
    auto *grid = new QGridLayout(header);
    grid->setContentsMargins(0, 0, 0, 0);

    auto *volumeLabel = new QLabel(QObject::tr("Volume:"), header);
    m_volume = new QSlider(Qt::Horizontal, header);
    m_volume->setObjectName(QStringLiteral("volumeSlider"));
    m_volume->setAccessibleName(QObject::tr("Volume"));
    m_volume->setRange(0, kLevelSteps);
    volumeLabel->setBuddy(m_volume);
    m_boost = new QComboBox(header);
    m_boost->setObjectName(QStringLiteral("boostPopup"));
    m_boost->setAccessibleName(QObject::tr("Boost"));
    // Each item carries its factor as data; the index is one less than the factor and is not used
    // as the factor.
    m_boost->addItem(QObject::tr("No Boost"), 1);
    for (int factor = 2; factor <= kMaximumBoost; ++factor)
        m_boost->addItem(QObject::tr("Boost %1x").arg(factor), factor);
    grid->addWidget(volumeLabel, 0, 0);
    grid->addWidget(m_volume, 0, 1);
    grid->addWidget(m_boost, 0, 2);

    auto *balanceLabel = new QLabel(QObject::tr("Balance:"), header);
    m_balance = new QSlider(Qt::Horizontal, header);
    m_balance->setObjectName(QStringLiteral("balanceSlider"));
    m_balance->setAccessibleName(QObject::tr("Balance"));
    m_balance->setRange(-kLevelSteps, kLevelSteps);
    balanceLabel->setBuddy(m_balance);
    m_balanceReadout = new QLabel(header);
    m_balanceReadout->setObjectName(QStringLiteral("balanceReadout"));
    // Reserves room for a long text so that the sliders' column does not change width as the
    // balance moves.
    m_balanceReadout->setMinimumWidth(m_balanceReadout->fontMetrics().horizontalAdvance(QStringLiteral("Right 100%")) + 4);
    grid->addWidget(balanceLabel, 1, 0);
    grid->addWidget(m_balance, 1, 1);
    grid->addWidget(m_balanceReadout, 1, 2);
    grid->setColumnStretch(1, 1);

    // While the handle is held, each step is written but not committed; a keyboard or wheel step
    // finds the slider not down and commits at once. A value of 80 is written as 0.8.
    QObject::connect(m_volume, &QSlider::valueChanged, header, [this](int value) {
        setPatchValue(double(value) / kLevelSteps, kGainPath, !m_volume->isSliderDown());
    });
    QObject::connect(m_balance, &QSlider::valueChanged, header, [this](int value) {
        setPatchValue(double(value) / kLevelSteps, kBalancePath, !m_balance->isSliderDown());
    });
    // Ends a drag with the one commit that the valueChanged handlers held back.
    for (QSlider *slider : {m_volume, m_balance})
        QObject::connect(slider, &QSlider::sliderReleased, header, [this] { _patch->commitModel(); });
    // The factor is part of the key path and the value is just true: choosing "Boost 2x" sets
    // gainNode.overdrive_x_2. The activated signal comes from a user's choice, not from
    // setCurrentIndex.
    QObject::connect(m_boost, &QComboBox::activated, header, [this](int index) {
        const int factor = m_boost->itemData(index).toInt();
        setPatchValue(true, QStringLiteral("gainNode.overdrive_x_%1").arg(factor), true);
    });
    return header;
}

QWidget *SVDadodezEffectsWindowController::makeEqualizer(QWidget *parent)
{
    auto *eq = new QWidget(parent);
    eq->setObjectName(QStringLiteral("eqContainer"));
    auto *grid = new QGridLayout(eq);
    grid->setContentsMargins(0, 0, 0, 0);
    const int range = int(LMEqualizer10Node::kMaxGain) * kBandSteps;
    for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band) {
        auto *slider = new QSlider(Qt::Vertical, eq);
        slider->setObjectName(QStringLiteral("band%1").arg(band));
        slider->setAccessibleName(QObject::tr("%1 Hz").arg(QLatin1String(kBandTitles[band])));
        slider->setRange(-range, range);
        slider->setMinimumHeight(120);
        auto *readout = new QLabel(eq);
        readout->setObjectName(QStringLiteral("band%1Readout").arg(band));
        readout->setAlignment(Qt::AlignHCenter);
        // Measured with the lowest level, whose sign and digits take the most room, so the columns
        // keep their width during a drag.
        readout->setMinimumWidth(readout->fontMetrics().horizontalAdvance(bandLevelText(-range)) + 4);
        auto *title = new QLabel(QLatin1String(kBandTitles[band]), eq);
        title->setAlignment(Qt::AlignHCenter);
        grid->addWidget(readout, 0, band, Qt::AlignHCenter);
        grid->addWidget(slider, 1, band, Qt::AlignHCenter);
        grid->addWidget(title, 2, band, Qt::AlignHCenter);
        m_bands[size_t(band)] = slider;
        m_bandReadouts[size_t(band)] = readout;
        const QString keyPath = LMEqualizer10NodePresets::bandKeyPath(LMEqualizer10NodePresets::kKeyPath, band);
        // The slider, readout and key path are captured by value because they are locals of this
        // loop pass. A value of -30 shows "-3.0 dB" and writes -3.0.
        QObject::connect(slider, &QSlider::valueChanged, eq, [this, slider, readout, keyPath](int value) {
            readout->setText(bandLevelText(value));
            setPatchValue(double(value) / kBandSteps, keyPath, !slider->isSliderDown());
        });
        QObject::connect(slider, &QSlider::sliderReleased, eq, [this] { _patch->commitModel(); });
    }
    return eq;
}

void SVDadodezEffectsWindowController::setPatchValue(const QVariant &value, const QString &keyPath, bool finished)
{
    // The value must be in the patch before the change is announced, as observers read it back
    // from there.
    _patch->setValueForKeyPath(value, keyPath);
    _patch->modelChanged();
    if (finished)
        _patch->commitModel();
}

void SVDadodezEffectsWindowController::ksUpdate()
{
    _presetPopupMenu->ksUpdate();
    {
        // Without the blocking, setValue would emit valueChanged and write the rounded position
        // back into the patch in the middle of a reload.
        const QSignalBlocker blockVolume(m_volume), blockBalance(m_balance), blockBoost(m_boost);
        // Rounded, not truncated: a gain of 0.29 times 100 can come out just under 29 and would
        // otherwise show as 28.
        m_volume->setValue(int(std::lround(_patch->valueForKeyPath(kGainPath).toDouble() * kLevelSteps)));
        // With no styles an empty list is stored, which clears those of an earlier reload.
        m_volume->setProperty("sliderStyles", _patch->volumeSliderStyles().value_or(QStringList()));
        m_balance->setValue(int(std::lround(_patch->valueForKeyPath(kBalancePath).toDouble() * kLevelSteps)));
        const int boost = int(std::lround(_patch->valueForKeyPath(kSmartOverdrivePath).toDouble()));
        // findData gives -1 for a factor without an item; the pop-up then falls back to index 0,
        // "No Boost".
        m_boost->setCurrentIndex(std::max(0, m_boost->findData(boost)));
    }
    m_balanceReadout->setText(_patch->balanceReadout());
    for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band) {
        const QSignalBlocker block(m_bands[size_t(band)]);
        m_bands[size_t(band)]->setValue(int(std::lround(_patch->equalizerNode()->gainForBand(band) * kBandSteps)));
        // Set here because the blocked signal skips the handler that normally does it. It reads
        // the slider back, so the text shows the rounded level within the slider's range: a gain
        // of 5.54 gives 55 steps and "+5.5 dB".
        m_bandReadouts[size_t(band)]->setText(bandLevelText(m_bands[size_t(band)]->value()));
    }
}

void SVDadodezEffectsWindowController::showWindow()
{
    preferences().setEffectsWindowVisible(true);
    ksUpdate();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void SVDadodezEffectsWindowController::close()
{
    m_window->close();
}

bool SVDadodezEffectsWindowController::isVisible() const
{
    return m_window->isVisible();
}

void SVDadodezEffectsWindowController::saveWindowState()
{
    preferences().defaults().setObject(m_window->saveGeometry(), kFrameKey);
}

void SVDadodezEffectsWindowController::windowWillClose()
{
    // The frame is kept on every close, also while quitting; only the visible flag depends on the
    // reason.
    saveWindowState();
    // The function is tested before the call because calling an empty std::function throws; unset
    // counts as not quitting.
    if (!(m_environment.isTerminating && m_environment.isTerminating()))
        preferences().setEffectsWindowVisible(false);
}
