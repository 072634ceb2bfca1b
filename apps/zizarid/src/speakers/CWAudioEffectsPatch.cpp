// The effects chain of the audio source, its stored forms old and new, and the one-time move of
// the older equaliser presets into the presets list.

#include "speakers/CWAudioEffectsPatch.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "foundation/PropertyListValues.h"
#include "shell/CWPreferences.h"
#include "speakers/GEPresetsList.h"
#include "speakers/LMEqualizer10NodePresets.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QVariantList>

#include <algorithm>
#include <cmath>

namespace {

// Older stored forms.
const QString kBalanceEffectKey = QStringLiteral("balanceEffect");
const QString kEqKey = QStringLiteral("eq");
const QString kEqEffectKey = QStringLiteral("eqEffect");
const QString kPassThruEffectKey = QStringLiteral("passThruEffect");
const QString kParametersKey = QStringLiteral("parameters");
const QString kInputGainKey = QStringLiteral("inputGain");
const QString kNameKey = QStringLiteral("name");
const QString kIsCustomKey = QStringLiteral("isCustom");

/// dictionary[outer][inner], or nil.
QVariant nested(const QVariantMap &dictionary, const QString &outer, const QString &inner)
{
    const QVariant value = dictionary.value(outer);
    if (value.typeId() != QMetaType::QVariantMap)
        return {};
    return value.toMap().value(inner);
}

/// Sets the ten bands from a list of exactly ten numbers; false (nothing set) otherwise.
bool setBands(LMEqualizer10Node &equalizer, const QVariant &bands)
{
    if (bands.typeId() != QMetaType::QVariantList)
        return false;
    const QVariantList list = bands.toList();
    if (list.size() != LMEqualizer10Node::kBandCount)
        return false;
    for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band)
        equalizer.setGain(list[band].toFloat(), band);
    return true;
}

/// A property list as one line of text, for the log.
QString describe(const QVariant &value)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

/// The number the text starts with (after blanks), as a text field's float value reads it; 0
/// when it starts with none.
float leadingFloatValue(const QString &text)
{
    static const QRegularExpression leading(QStringLiteral("^\\s*([+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)"));
    const QRegularExpressionMatch match = leading.match(text);
    return match.hasMatch() ? match.captured(1).toFloat() : 0.0f;
}

} // namespace

CWAudioEffectsPatch::CWAudioEffectsPatch()
    : CWAudioEffectsPatch(QVariant())
{
}

CWAudioEffectsPatch::CWAudioEffectsPatch(NodesOnly)
    : m_inputJackNode(std::make_shared<LMInOutAudioNode>())
    , m_outputJackNode(std::make_shared<LMInOutAudioNode>())
    , m_gainNode(std::make_shared<LMGainEffectsNode2>())
    , m_balanceNode(std::make_shared<LMBalanceNode>())
    , m_equalizerNode(std::make_shared<LMEqualizer10Node>())
    , m_gainKeyValue(std::make_unique<LMGainEffectsNode2KeyValue>(*m_gainNode))
    , m_balanceKeyValue(std::make_unique<LMBalanceNodeKeyValue>(*m_balanceNode))
    , m_equalizerKeyValue(std::make_unique<LMEqualizer10NodeKeyValue>(*m_equalizerNode))
{
    // A balance that jumps clicks; the node glides to a new value across one buffer.
    m_balanceNode->setParameterSmoothing(true);
}

CWAudioEffectsPatch::CWAudioEffectsPatch(const QVariant &plist)
    : CWAudioEffectsPatch(plist, CWPreferences::sharedPrefs(), GEPresetsList::sharedList())
{
}

CWAudioEffectsPatch::CWAudioEffectsPatch(const QVariant &plist, CWPreferences &preferences, GEPresetsList &presets)
    : CWAudioEffectsPatch(NodesOnly{})
{
    m_preferences = &preferences;
    readPlist(plist.toMap(), preferences, presets);
}

CWAudioEffectsPatch::~CWAudioEffectsPatch() = default;

void CWAudioEffectsPatch::readPlist(const QVariantMap &plist, CWPreferences &preferences, GEPresetsList &presets)
{
    // Balance; a stored value outside -1..1 (a damaged or hand-edited file) is brought back into
    // range rather than trusted.
    std::optional<double> balance = propertyListFiniteNumber(plist.value(kBalanceKey));
    if (!balance) {
        const QVariant parameters = nested(plist, kBalanceEffectKey, kParametersKey);
        // The older form kept the balance as 0..1 in the last parameter.
        if (parameters.typeId() == QMetaType::QVariantList && !parameters.toList().isEmpty())
            if (const auto old = propertyListFiniteNumber(parameters.toList().constLast()))
                balance = 2.0 * *old - 1.0;
    }
    if (balance) {
        const double value = std::clamp(*balance, -1.0, 1.0);
        // A balance a hair off centre is centre: the slider cannot quite hit 0.
        m_balanceNode->setBalance(std::fabs(value) < 0.02 ? 0.0f : float(value));
    }

    // Equaliser: presets of the older preferences move into the presets list once; otherwise
    // the older stored bands are taken.
    if (preferences.selectedEQPreset()) {
        migrateEQPresets(preferences, presets);
    } else {
        QVariant bands = plist.value(kEqKey);
        if (!bands.isValid())
            bands = nested(plist, kEqEffectKey, kParametersKey);
        setBands(*m_equalizerNode, bands);
    }

    // Gain: a volume a hair off full is full; a stored volume outside 0..1 is brought into range.
    std::optional<double> volume = propertyListFiniteNumber(plist.value(kVolumeKey));
    if (!volume)
        volume = propertyListFiniteNumber(nested(plist, kPassThruEffectKey, kInputGainKey));
    if (volume) {
        const double value = (*volume > 0.98 && *volume < 1.02) ? 1.0 : *volume;
        m_gainNode->setGain(float(std::clamp(value, 0.0, 1.0)));
    }
    // The boost: without it a level left beyond full scale would come back at the gain alone.
    // One below 1 is no boost.
    if (const std::optional<double> overdrive = propertyListFiniteNumber(plist.value(kOverdriveKey)))
        m_gainNode->setOverdrive(float(std::clamp(*overdrive, 1.0, double(LMGainEffectsNode2::kMaximumOverdrive))));

    const QVariant equalizer = plist.value(kEqualizerKey);
    if (equalizer.isValid())
        m_equalizerNode->ksUpdateFromPlist(equalizer);
}

void CWAudioEffectsPatch::migrateEQPresets(CWPreferences &preferences, GEPresetsList &presets)
{
    const auto group = presets.presetsGroupForKey(LMEqualizer10NodePresets::kGroupName);
    for (const QVariant &entry : preferences.customEQPresets().value_or(QVariantList())) {
        const QString name = entry.toMap().value(kNameKey).toString();
        if (name.isEmpty())
            continue;
        loadEQPreset(name, true);
        const auto preset = group->presetFromModelObject(*this);
        preset->setName(name);
        // Two older presets of one name stay apart as "Name" and "Name 2".
        group->sanitizePresetName(*preset);
        group->sortSubModels();
    }
    const QVariantMap selected = preferences.selectedEQPreset().value_or(QVariantMap());
    loadEQPreset(selected.value(kNameKey).toString(), selected.value(kIsCustomKey).toBool());
    preferences.setCustomEQPresets(QVariantList());
    preferences.setSelectedEQPreset(std::nullopt);
}

void CWAudioEffectsPatch::loadEQPreset(const QString &name, bool isCustom)
{
    if (!isCustom) {
        m_equalizerNode->loadPresetNamed(name);
        return;
    }
    const auto custom = preferences().customEQPresets();
    if (!custom) {
        qWarning("No custom EQ presets defined!");
        return;
    }
    for (const QVariant &entry : *custom) {
        const QVariantMap preset = entry.toMap();
        if (preset.value(kNameKey).toString() != name)
            continue;
        if (!setBands(*m_equalizerNode, preset.value(kParametersKey)))
            qWarning("Invalid parameters: %s", qUtf8Printable(describe(preset)));
        return;
    }
    qWarning("Preset '%s' not found in %s", qUtf8Printable(name), qUtf8Printable(describe(*custom)));
}

CWPreferences &CWAudioEffectsPatch::preferences() const
{
    return m_preferences ? *m_preferences : CWPreferences::sharedPrefs();
}

QVariantMap CWAudioEffectsPatch::plistRepresentation() const
{
    return {
        {kBalanceKey, double(m_balanceNode->balance())},
        {kVolumeKey, double(m_gainNode->gain())},
        {kOverdriveKey, double(m_gainNode->overdrive())},
        {kEqualizerKey, m_equalizerNode->ksSaveToPlist()},
    };
}

void CWAudioEffectsPatch::addToGraph(LMAudioGraph &graph)
{
    graph.addNode(m_inputJackNode);
    graph.addNode(m_gainNode);
    graph.addNode(m_balanceNode);
    graph.addNode(m_equalizerNode);
    graph.addNode(m_outputJackNode);
    m_inputJackNode->output()->connectToInput(m_balanceNode->input());
    m_balanceNode->output()->connectToInput(m_equalizerNode->input());
    m_equalizerNode->output()->connectToInput(m_gainNode->input());
    m_gainNode->output()->connectToInput(m_outputJackNode->input());
}

bool CWAudioEffectsPatch::isZeroed() const
{
    return std::fabs(m_gainNode->gain() - 1.0f) < 0.02f && std::fabs(m_balanceNode->balance()) < 0.02f
           && m_equalizerNode->isFlat();
}

std::optional<QStringList> CWAudioEffectsPatch::volumeSliderStyles() const
{
    // To two decimals, as the slider shows it: a total of 1.00004 is not a boost.
    const double total = std::round(double(m_gainNode->gain()) * double(m_gainNode->overdrive()) * 100.0) / 100.0;
    if (total > 1.0001)
        return QStringList{QStringLiteral("boost")};
    return std::nullopt;
}

QString CWAudioEffectsPatch::balanceReadout() const
{
    const float balance = m_balanceNode->balance();
    const int percent = int(std::fabs(balance * 100.0f));
    if (balance < -0.02f)
        return QStringLiteral("Left %1%").arg(percent);
    if (balance > 0.02f)
        return QStringLiteral("Right %1%").arg(percent);
    return QStringLiteral("Centered");
}

void CWAudioEffectsPatch::setBalanceReadout(const QString &readout)
{
    m_balanceNode->setBalance(leadingFloatValue(readout));
}

DadodezKeyValueCoding *CWAudioEffectsPatch::childForKey(const QString &key) const
{
    if (key == QLatin1String("gainNode"))
        return m_gainKeyValue.get();
    if (key == QLatin1String("balanceNode"))
        return m_balanceKeyValue.get();
    if (key == QLatin1String("equalizerNode"))
        return m_equalizerKeyValue.get();
    return nullptr;
}
