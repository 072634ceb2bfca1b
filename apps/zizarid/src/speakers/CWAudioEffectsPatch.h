#pragma once
/// The fixed chain of effects between the audio source's capture and the speakers: balance, then
/// the ten-band equaliser, then gain with overdrive. The audio source makes the patch from its
/// stored form ("effectsPatch"), adds it to its graph (`addToGraph`) and feeds `inputPort`, taking
/// the result from `outputPort`:
///
///     input jack -> balance -> equaliser -> gain -> output jack
///
/// The effects window, presets and scripting reach the nodes by key path ("gainNode.totalGain",
/// "balanceNode.balance", "equalizerNode.band3", "gainNode.overdrive_x_2"). Stored form:
/// {"balance": float, "volume": float, "overdrive": float (the boost), "equalizer": the
/// equaliser's own form}; older forms (without a boost) are read too. Reading the stored form once moves the equaliser presets of older preferences into
/// the presets list.
///
/// Main thread; the nodes carry their values into the render thread themselves.

#include "dadodez/DadodezModelObject.h"
#include "dovovuzorazkit2/LMBalanceNode.h"
#include "dovovuzorazkit2/LMEqualizer10Node.h"
#include "dovovuzorazkit2/LMGainEffectsNode2.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "speakers/LMEffectsNodesKeyValue.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

class CWPreferences;
class GEPresetsList;
class LMAudioGraph;

class CWAudioEffectsPatch : public DadodezModelObject
{
public:
    /// Keys of the stored form.
    static inline const QString kBalanceKey = QStringLiteral("balance");
    static inline const QString kVolumeKey = QStringLiteral("volume");
    static inline const QString kOverdriveKey = QStringLiteral("overdrive");
    static inline const QString kEqualizerKey = QStringLiteral("equalizer");

    /// As from no stored form: nodes as the audio-graph library makes them (centred, flat, gain
    /// 1.0), apart from what the migration of older preferences sets.
    CWAudioEffectsPatch();
    /// From the stored form (nil or not a dictionary: as `CWAudioEffectsPatch()`), migrating the
    /// older equaliser preferences of the shared preferences into the shared presets list.
    explicit CWAudioEffectsPatch(const QVariant &plist);
    /// The same with the preferences and presets list given.
    CWAudioEffectsPatch(const QVariant &plist, CWPreferences &preferences, GEPresetsList &presets);
    ~CWAudioEffectsPatch() override;

    /// {"balance", "volume", "overdrive", "equalizer"}.
    QVariantMap plistRepresentation() const;

    /// Adds input jack, gain, balance, equaliser and output jack to the graph and connects them
    /// in signal order. Once per patch.
    void addToGraph(LMAudioGraph &graph);
    /// Where the source connects its output.
    LMAudioInput *inputPort() const { return m_inputJackNode->input(); }
    /// What feeds the speakers.
    LMAudioOutput *outputPort() const { return m_outputJackNode->output(); }

    const std::shared_ptr<LMGainEffectsNode2> &gainNode() const { return m_gainNode; }
    const std::shared_ptr<LMBalanceNode> &balanceNode() const { return m_balanceNode; }
    const std::shared_ptr<LMEqualizer10Node> &equalizerNode() const { return m_equalizerNode; }

    /// Gain within 0.02 of 1.0, balance within 0.02 of centre and a flat equaliser: the speaker
    /// window shows no effects mark.
    bool isZeroed() const;
    /// ["boost"] while gain x overdrive (to two decimals) is above 1.0; nil otherwise.
    std::optional<QStringList> volumeSliderStyles() const;
    /// "Left 50%", "Right 3%" or "Centered".
    QString balanceReadout() const;
    /// Sets the balance to the text's number (as the readout field is edited).
    void setBalanceReadout(const QString &readout);

    /// An equaliser preset of the older preferences: a built-in one by name, or one of the
    /// "customEQPresets". Failures are logged and change nothing.
    void loadEQPreset(const QString &name, bool isCustom);

    // Key-value access: "gainNode", "balanceNode" and "equalizerNode" lead to the nodes.
    DadodezKeyValueCoding *childForKey(const QString &key) const override;

private:
    struct NodesOnly {};
    explicit CWAudioEffectsPatch(NodesOnly);
    void readPlist(const QVariantMap &plist, CWPreferences &preferences, GEPresetsList &presets);
    CWPreferences &preferences() const;
    void migrateEQPresets(CWPreferences &preferences, GEPresetsList &presets);

    std::shared_ptr<LMInOutAudioNode> m_inputJackNode;
    std::shared_ptr<LMInOutAudioNode> m_outputJackNode;
    std::shared_ptr<LMGainEffectsNode2> m_gainNode;
    std::shared_ptr<LMBalanceNode> m_balanceNode;
    std::shared_ptr<LMEqualizer10Node> m_equalizerNode;
    // The key-value faces of the nodes.
    std::unique_ptr<LMGainEffectsNode2KeyValue> m_gainKeyValue;
    std::unique_ptr<LMBalanceNodeKeyValue> m_balanceKeyValue;
    std::unique_ptr<LMEqualizer10NodeKeyValue> m_equalizerKeyValue;
    // Where loadEQPreset finds the older custom presets (the shared preferences when unset).
    CWPreferences *m_preferences = nullptr;
};
