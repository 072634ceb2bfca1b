// Key-value faces of the effect nodes: the window's sliders and the presets read and write
// through these keys.

#include "speakers/LMEffectsNodesKeyValue.h"

#include "dovovuzorazkit2/LMBalanceNode.h"
#include "dovovuzorazkit2/LMEqualizer10Node.h"
#include "dovovuzorazkit2/LMGainEffectsNode2.h"

#include <algorithm>
#include <optional>

namespace {

/// N of a key "<prefix>N"; none for another key or the bare prefix. The number is the integer
/// value of the rest, as the text's leading digits give it.
std::optional<int> numberAfterPrefix(const QString &key, const QString &prefix)
{
    // The bare prefix is no match, which leaves such a key to the caller's comparisons by name.
    if (key.size() <= prefix.size() || !key.startsWith(prefix))
        return std::nullopt;
    const QString rest = key.mid(prefix.size());
    // Only a sign and the digits right after it are kept, since `toInt` would reject the whole
    // text for trailing characters: "12x" gives 12.
    qsizetype end = 0;
    if (end < rest.size() && (rest[end] == QLatin1Char('-') || rest[end] == QLatin1Char('+')))
        ++end;
    while (end < rest.size() && rest[end].isDigit())
        ++end;
    bool ok = false;
    const int value = rest.left(end).toInt(&ok);
    // A rest without leading digits, or a number too large for int, counts as 0 and not as no
    // match.
    return ok ? value : 0;
}

} // namespace

float LMGainEffectsNode2KeyValue::smartOverdrive() const
{
    // An overdrive below 1 reads as 1, the same floor that `setSmartOverdrive` applies.
    return std::max(m_node.overdrive(), 1.0f);
}

void LMGainEffectsNode2KeyValue::setSmartOverdrive(float overdrive)
{
    const float o = std::max(overdrive, 1.0f);
    if (o == m_node.overdrive())
        return;
    // The gain makes up for the new overdrive. From gain 0.5 and overdrive 2 (total 1.0), an
    // overdrive of 4 gives gain 0.25; setting the overdrive first would pass through a total of
    // 2.0. The cap at 1 means the total can drop: gain 1 and overdrive 2 become 1 and 1.
    const float g = std::min(totalGain() / o, 1.0f);
    // Lowering the gain before raising the overdrive (or the other way round) keeps the total at
    // or below the target while the two change: no momentary burst.
    if (m_node.gain() > g) {
        m_node.setGain(g);
        m_node.setOverdrive(o);
    } else {
        m_node.setOverdrive(o);
        m_node.setGain(g);
    }
}

float LMGainEffectsNode2KeyValue::totalGain() const
{
    return m_node.gain() * m_node.overdrive();
}

void LMGainEffectsNode2KeyValue::setTotalGain(float totalGain)
{
    m_node.setGain(std::min(totalGain, 1.0f));
}

QVariant LMGainEffectsNode2KeyValue::valueForKey(const QString &key) const
{
    if (const auto n = numberAfterPrefix(key, kOverdrivePrefix)) {
        // While bypassed, no numbered key has a value: nil rather than false. Otherwise the key
        // whose number equals the overdrive, floored at 1, reads true, so an overdrive of 0.5
        // makes number 1 true.
        if (m_node.bypassed())
            return {};
        return float(*n) == smartOverdrive();
    }
    if (key == QLatin1String("gain"))
        return double(m_node.gain());
    if (key == QLatin1String("overdrive"))
        return double(m_node.overdrive());
    if (key == QLatin1String("bypassed"))
        return m_node.bypassed();
    if (key == QLatin1String("smartOverdrive"))
        return double(smartOverdrive());
    if (key == QLatin1String("totalGain"))
        return double(totalGain());
    return {};
}

void LMGainEffectsNode2KeyValue::setValue(const QVariant &value, const QString &key)
{
    // The number in the key is the setting. The value passed is ignored, so even false selects
    // that overdrive.
    if (const auto n = numberAfterPrefix(key, kOverdrivePrefix)) {
        setSmartOverdrive(float(*n));
        return;
    }
    bool ok = false;
    const float number = value.toFloat(&ok);
    // Tested before the number check because a bool need not read as a number: the text "true"
    // fails `toFloat` but still sets the bypass. Nil switches the bypass off, while for the number
    // keys below it changes nothing.
    if (key == QLatin1String("bypassed"))
        m_node.setBypassed(value.toBool());
    else if (!ok)
        return;
    else if (key == QLatin1String("gain"))
        m_node.setGain(number);
    else if (key == QLatin1String("overdrive"))
        m_node.setOverdrive(number);
    else if (key == QLatin1String("smartOverdrive"))
        setSmartOverdrive(number);
    else if (key == QLatin1String("totalGain"))
        setTotalGain(number);
}

QVariant LMBalanceNodeKeyValue::valueForKey(const QString &key) const
{
    if (key == QLatin1String("balance"))
        return double(m_node.balance());
    if (key == QLatin1String("parameterSmoothing"))
        return m_node.parameterSmoothing();
    return {};
}

void LMBalanceNodeKeyValue::setValue(const QVariant &value, const QString &key)
{
    bool ok = false;
    const float number = value.toFloat(&ok);
    // A balance that isn't a number is dropped and the node keeps its current one.
    if (key == QLatin1String("balance") && ok)
        m_node.setBalance(number);
    else if (key == QLatin1String("parameterSmoothing"))
        m_node.setParameterSmoothing(value.toBool());
}

QVariant LMEqualizer10NodeKeyValue::valueForKey(const QString &key) const
{
    const auto band = numberAfterPrefix(key, kBandPrefix);
    // The parser accepts a sign, so -1 can arrive here and has to be refused. Bands count from 0,
    // which puts `kBandCount` itself out of range.
    if (!band || *band < 0 || *band >= LMEqualizer10Node::kBandCount)
        return {};
    return double(m_node.gainForBand(*band));
}

void LMEqualizer10NodeKeyValue::setValue(const QVariant &value, const QString &key)
{
    const auto band = numberAfterPrefix(key, kBandPrefix);
    bool ok = false;
    const float gain = value.toFloat(&ok);
    // Nil fails the number check, so applying a preset that has neither a value nor a default for
    // a band leaves that band's gain as it was.
    if (band && *band >= 0 && *band < LMEqualizer10Node::kBandCount && ok)
        m_node.setGain(gain, *band);
}
