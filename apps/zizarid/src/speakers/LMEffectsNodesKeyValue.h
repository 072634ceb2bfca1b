#pragma once
/// The effect nodes as key-value objects, for the effects window's bindings and for presets.
///
/// Gain node: "gain", "overdrive", "bypassed", "totalGain" (gain x overdrive; setting it keeps the
/// overdrive and stores at most 1.0 as the gain), "smartOverdrive", and "overdrive_x_N" (a whole
/// factor N: setting it sets the smart overdrive to N; reading it answers whether the smart
/// overdrive is N, nil while bypassed). Balance node: "balance". Equaliser node: "bandN" for the
/// band gains, N = 0..9.

#include "dadodez/DadodezModelObject.h"

class LMBalanceNode;
class LMEqualizer10Node;
class LMGainEffectsNode2;

class LMGainEffectsNode2KeyValue : public DadodezKeyValueCoding
{
public:
    static inline const QString kOverdrivePrefix = QStringLiteral("overdrive_x_");

    explicit LMGainEffectsNode2KeyValue(LMGainEffectsNode2 &node) : m_node(node) {}

    /// The overdrive, never below 1.0.
    float smartOverdrive() const;
    /// Changes the overdrive to max(x, 1.0) keeping the total gain where the gain (at most 1.0)
    /// allows it, in the order that never lets the total rise above the target in between.
    void setSmartOverdrive(float overdrive);
    float totalGain() const;
    void setTotalGain(float totalGain);

    QVariant valueForKey(const QString &key) const override;
    void setValue(const QVariant &value, const QString &key) override;

private:
    LMGainEffectsNode2 &m_node;
};

class LMBalanceNodeKeyValue : public DadodezKeyValueCoding
{
public:
    explicit LMBalanceNodeKeyValue(LMBalanceNode &node) : m_node(node) {}
    QVariant valueForKey(const QString &key) const override;
    void setValue(const QVariant &value, const QString &key) override;

private:
    LMBalanceNode &m_node;
};

class LMEqualizer10NodeKeyValue : public DadodezKeyValueCoding
{
public:
    static inline const QString kBandPrefix = QStringLiteral("band");

    explicit LMEqualizer10NodeKeyValue(LMEqualizer10Node &node) : m_node(node) {}
    QVariant valueForKey(const QString &key) const override;
    void setValue(const QVariant &value, const QString &key) override;

private:
    LMEqualizer10Node &m_node;
};
