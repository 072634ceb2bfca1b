/*
 * Feeds the first two channels of each buffer to a single meter, then hands the same buffer on.
 * The getters read their levels from that meter, which lives as long as the node. Channels beyond
 * the second pass on unmetered.
 */
#include "dovovuzorazkit2/LMLevelMetersNode.h"

#include "zirorez/aumeter.h"

LMLevelMetersNode::LMLevelMetersNode() : m_meter(aumeter_create()) {}

LMLevelMetersNode::~LMLevelMetersNode()
{
    aumeter_destroy(m_meter);
}

void LMLevelMetersNode::getRMSLeft(float *left, float *right) const
{
    aumeter_get_rms_metered(m_meter, left, right);
}

void LMLevelMetersNode::getRMSDecibelsLeft(float *left, float *right) const
{
    aumeter_get_rms_decibels(m_meter, left, right);
}

void LMLevelMetersNode::getPeakLeft(float *left, float *right) const
{
    aumeter_get_peak_metered(m_meter, left, right);
}

void LMLevelMetersNode::getClipLeft(float *left, float *right) const
{
    aumeter_get_clip(m_meter, left, right);
}

void LMLevelMetersNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    // An empty buffer has no channel 0 to point at; it skips the meter but is still passed on.
    if (buffer->channels() > 0 && buffer->frames() > 0) {
        const float *left = buffer->channel(0);
        const float *right = buffer->channels() > 1 ? buffer->channel(1) : left;
        // A buffer without a rate of its own is metered at the node's render rate.
        aumeter_process_ni2ch(m_meter, left, right, buffer->frames(), buffer->rate() > 0 ? buffer->rate() : renderRate());
    }
    writeAudio(buffer);
}
