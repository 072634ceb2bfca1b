// What an effect slot should hold, and how its channels are shared out.

#include "Instance/KSAUInstanceConfig.h"

#include <QUuid>

#include <algorithm>

// Builds the description of an effect slot and works out how the slot's channels are divided. The
// shorter overloads end in the four-argument one, which makes the object through its private
// constructor. The channel functions are static and keep no state, while the host service label is
// the one field that can change after creation and so has its own mutex.
KSAUInstanceConfigPtr KSAUInstanceConfig::initWithDescriptor(const KSAUDescriptorPtr &descriptor)
{
    return initWithDescriptor(descriptor, QString(), true, false);
}

KSAUInstanceConfigPtr KSAUInstanceConfig::initWithDescriptor(const KSAUDescriptorPtr &descriptor, const QString &uid,
                                                             bool inProcess)
{
    return initWithDescriptor(descriptor, uid, inProcess, false);
}

KSAUInstanceConfigPtr KSAUInstanceConfig::initWithDescriptor(const KSAUDescriptorPtr &descriptor, const QString &uid,
                                                             bool inProcess, bool liveParameters)
{
    KSAUInstanceConfigPtr config(new KSAUInstanceConfig);
    config->m_descriptor = descriptor;
    config->m_uid = uid.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() : uid;
    config->m_inProcess = inProcess;
    config->m_liveParameters = liveParameters;
    return config;
}

QString KSAUInstanceConfig::hostServiceLabel() const
{
    std::lock_guard lock(m_mutex);
    return m_hostServiceLabel;
}

void KSAUInstanceConfig::setHostServiceLabel(const QString &label)
{
    std::lock_guard lock(m_mutex);
    m_hostServiceLabel = label;
}

bool KSAUInstanceConfig::channelCountIsValid(std::uint32_t channels)
{
    return channels == 1 || (channels > 0 && channels % 2 == 0);
}

void KSAUInstanceConfig::_updateChannelCounts(const KSAUDescriptorPtr &descriptor, std::uint32_t channels, bool wrapped,
                                              std::uint32_t *inputChannels, std::uint32_t *outputChannels)
{
    // A missing descriptor has no maxima to cap by, so it is treated like a wrapped unit.
    if (wrapped || !descriptor) {
        *inputChannels = channels;
        *outputChannels = channels;
        return;
    }
    *inputChannels = std::min(channels, descriptor->maxInputChannels());
    *outputChannels = std::min(channels, descriptor->maxOutputChannels());
}

std::uint32_t KSAUInstanceConfig::_calculateRequiredInstances(std::uint32_t channels, bool wrapped,
                                                              std::uint32_t maxInputChannels, std::uint32_t maxOutputChannels)
{
    if (wrapped)
        return 1;
    const auto pairIfUneven = [channels](std::uint32_t maximum) {
        // A maximum of 4 for 6 channels becomes 2, and so does an odd maximum of 3 or more, since
        // the copies then work in stereo pairs.
        return maximum >= 2 && (maximum % 2 == 1 || maximum < channels) ? 2u : maximum;
    };
    const std::uint32_t inputs = std::min(channels, pairIfUneven(maxInputChannels));
    const std::uint32_t outputs = std::min(channels, pairIfUneven(maxOutputChannels));
    std::uint32_t perUnit = std::max(inputs, outputs);
    // A unit reporting 0 in both directions would otherwise divide by zero. With maxima of 2, 6
    // channels need 6 / 2 = 3 copies.
    if (perUnit < 2)
        perUnit = 1;
    return channels / perUnit;
}
