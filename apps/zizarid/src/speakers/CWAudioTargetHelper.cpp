/*
 * Answers null for every target and pid, so callers get no helper.
 */
#include "speakers/CWAudioTargetHelper.h"

std::shared_ptr<CWAudioTargetHelper> CWAudioTargetHelper::helperForAudioTarget(const std::shared_ptr<CWAudioTarget> &,
                                                                               qint64)
{
    return nullptr;
}
