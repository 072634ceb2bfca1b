#pragma once
/// The effects window over the source's effects patch: a header with the volume (and its boost)
/// and the balance, the ten equaliser bands, and the equaliser's presets pop-up. Every control
/// writes the patch by key path; the patch's change and commit notifications bring the controls
/// back in line. Showing records the window as visible; closing records it as hidden, unless the
/// application is quitting (so that it opens again at the next launch).
///
/// Main thread only.

#include "foundation/NotificationCenter.h"

#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class CWAudioEffectsPatch;
class CWPreferences;
class GEPresetsList;
class GEPresetsPopupMenu;
class QComboBox;
class QLabel;
class QSlider;
class QWidget;

class SVDadodezEffectsWindowController
{
public:
    /// The window's frame, kept in the preferences' defaults under this key.
    static inline const QString kFrameKey = QStringLiteral("EffectsWindowFrame");
    /// The slider steps: a band in tenths of a dB, the volume and balance in hundredths.
    static constexpr int kBandSteps = 10;
    static constexpr int kLevelSteps = 100;
    static constexpr int kMaximumBoost = 4;

    struct Environment {
        CWPreferences *preferences = nullptr; ///< else the shared preferences
        GEPresetsList *presets = nullptr;     ///< else the shared list
        /// True while the application quits; unset: never.
        std::function<bool()> isTerminating;
    };

    /// `patch` must not be null.
    explicit SVDadodezEffectsWindowController(std::shared_ptr<CWAudioEffectsPatch> patch);
    SVDadodezEffectsWindowController(std::shared_ptr<CWAudioEffectsPatch> patch, Environment environment);
    ~SVDadodezEffectsWindowController();

    QWidget *window() const { return m_window; }
    const std::shared_ptr<CWAudioEffectsPatch> &patch() const { return _patch; }

    void showWindow();
    /// Closes it as the user does.
    void close();
    bool isVisible() const;
    /// Keeps the window's frame.
    void saveWindowState();
    /// Brings the pop-up, the header and the bands in line with the patch.
    void ksUpdate();

    QWidget *effectHeaderView() const { return _effectHeaderView; }
    QWidget *eqView() const { return _eqView; }
    GEPresetsPopupMenu *presetPopupMenu() const { return _presetPopupMenu; }
    QSlider *volumeSlider() const { return m_volume; }
    QComboBox *boostPopup() const { return m_boost; }
    QSlider *balanceSlider() const { return m_balance; }
    QLabel *balanceReadout() const { return m_balanceReadout; }
    QSlider *bandSlider(int band) const { return m_bands.at(size_t(band)); }

private:
    void windowWillClose();
    CWPreferences &preferences() const;
    /// Writes a control's value; a finished change (not a drag under way) is committed too.
    void setPatchValue(const QVariant &value, const QString &keyPath, bool finished);
    QWidget *makeHeader(QWidget *parent);
    QWidget *makeEqualizer(QWidget *parent);

    std::shared_ptr<CWAudioEffectsPatch> _patch;
    Environment m_environment;
    QPointer<QWidget> m_window;
    QWidget *_effectHeaderView = nullptr;
    QWidget *_eqView = nullptr;
    GEPresetsPopupMenu *_presetPopupMenu = nullptr;
    QSlider *m_volume = nullptr;
    QComboBox *m_boost = nullptr;
    QSlider *m_balance = nullptr;
    QLabel *m_balanceReadout = nullptr;
    std::array<QSlider *, 10> m_bands{};
    std::array<QLabel *, 10> m_bandReadouts{};
    NotificationObserver m_patchObserver;
};
