/*
 * Adds up connected time per survey UUID by reading the whole preference map, changing the entries
 * of the given speakers and writing the map back once. Records of speakers not in the list survive
 * because the map starts as a full copy.
 */
#include "shell/CWSurveyStatisticsManager.h"

#include "shell/CWPreferences.h"

#include <QVariantMap>

#include <cmath>

namespace {
const QString kActive = QStringLiteral("active");
const QString kOffset = QStringLiteral("offset");
const QString kType = QStringLiteral("type");
} // namespace

CWSurveyStatisticsManager &CWSurveyStatisticsManager::sharedManager()
{
    static CWSurveyStatisticsManager manager(CWPreferences::sharedPrefs());
    return manager;
}

CWSurveyStatisticsManager::CWSurveyStatisticsManager(CWPreferences &preferences) : m_preferences(preferences) {}

void CWSurveyStatisticsManager::noteSpeakerRecords(const QList<SpeakerRecord> &records, double interval)
{
    // Drops the fraction, so 5.8 counts as 5 and 0.9 as 0; a negative, infinite or NaN interval
    // also counts as 0.
    const qint64 seconds = std::isfinite(interval) && interval > 0 ? qint64(std::trunc(interval)) : 0;
    QVariantMap statistics = m_preferences.surveyStatistics();
    for (const SpeakerRecord &speaker : records) {
        qint64 active = speaker.connected ? seconds : 0;
        const QVariantMap old = statistics.value(speaker.surveyUUID).toMap();
        const QVariant stored = old.value(kActive);
        // Only a numeric total is carried on, and a negative one counts as 0. With 120 stored and
        // 5 seconds connected the new total is 125; a missing record or a value of another type
        // starts from this interval alone.
        if (stored.typeId() == QMetaType::LongLong || stored.typeId() == QMetaType::ULongLong
            || stored.typeId() == QMetaType::Int || stored.typeId() == QMetaType::UInt || stored.typeId() == QMetaType::Double)
            active += std::max<qint64>(0, stored.toLongLong());
        QVariantList tags;
        for (const QString &tag : speaker.surveyDeviceTags)
            tags << tag;
        statistics.insert(speaker.surveyUUID,
                          QVariantMap{{kActive, active}, {kOffset, double(speaker.syncOffset)}, {kType, tags}});
    }
    m_preferences.setSurveyStatistics(statistics);
}
