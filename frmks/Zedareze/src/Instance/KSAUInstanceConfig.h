#pragma once
/// What an effect slot should hold: which unit, under which slot identifier, whether it must run
/// in this process, and how its channels are shared out among the unit's running copies.

#include "Catalogue/KSAUDescriptor.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

class KSAUInstanceConfig;
using KSAUInstanceConfigPtr = std::shared_ptr<KSAUInstanceConfig>;

class KSAUInstanceConfig
{
public:
    /// No uid (a fresh one is made), in process, no live parameters.
    static KSAUInstanceConfigPtr initWithDescriptor(const KSAUDescriptorPtr &descriptor);
    /// No live parameters.
    static KSAUInstanceConfigPtr initWithDescriptor(const KSAUDescriptorPtr &descriptor, const QString &uid, bool inProcess);
    /// An empty uid gets a fresh UUID string.
    static KSAUInstanceConfigPtr initWithDescriptor(const KSAUDescriptorPtr &descriptor, const QString &uid, bool inProcess,
                                                    bool liveParameters);

    KSAUDescriptorPtr descriptor() const { return m_descriptor; }
    QString uid() const { return m_uid; }
    bool inProcess() const { return m_inProcess; }
    bool liveParameters() const { return m_liveParameters; }
    QString hostServiceLabel() const;
    void setHostServiceLabel(const QString &label);

    /// A slot runs 1 channel or an even number of them.
    static bool channelCountIsValid(std::uint32_t channels);

    /// The input and output channel counts of a unit copy given `channels`: both `channels` when
    /// wrapped (the host service decides), else each capped by the unit's maximum.
    static void _updateChannelCounts(const KSAUDescriptorPtr &descriptor, std::uint32_t channels, bool wrapped,
                                     std::uint32_t *inputChannels, std::uint32_t *outputChannels);
    /// How many copies of the unit share `channels` out among them: one when wrapped; otherwise a
    /// unit that cannot take them all runs in stereo pairs, a mono unit once per channel.
    static std::uint32_t _calculateRequiredInstances(std::uint32_t channels, bool wrapped, std::uint32_t maxInputChannels,
                                                     std::uint32_t maxOutputChannels);

private:
    KSAUInstanceConfig() = default;

    KSAUDescriptorPtr m_descriptor;
    QString m_uid;
    bool m_inProcess = true;
    bool m_liveParameters = false;
    mutable std::mutex m_mutex;
    QString m_hostServiceLabel;
};
