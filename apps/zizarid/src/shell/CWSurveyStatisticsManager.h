#pragma once
/// Usage totals for the survey: per speaker (under its survey UUID) the seconds it was
/// connected, its sync offset and its kind, kept in the preference "surveyStatistics". The
/// cabinet notes its speakers every idle tick. Main thread.

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>

class CWPreferences;

class CWSurveyStatisticsManager
{
public:
    /// What the totals keep of one speaker.
    struct SpeakerRecord
    {
        QString surveyUUID;
        float syncOffset = 0.0f;
        QStringList surveyDeviceTags;
        bool connected = false;
    };

    /// The shared manager, over the shared preferences.
    static CWSurveyStatisticsManager &sharedManager();
    explicit CWSurveyStatisticsManager(CWPreferences &preferences);

    /// Adds the interval (whole seconds) to the "active" total of every connected speaker and
    /// rewrites the record of every speaker of `allSpeakers`; other records stay as they are.
    /// Works on any list of speaker pointers (shared or plain).
    template<typename SpeakerList>
    void noteConnectedSpeakers(const SpeakerList &connectedSpeakers, const SpeakerList &allSpeakers, double interval)
    {
        QList<SpeakerRecord> records;
        for (const auto &speaker : allSpeakers) {
            if (!speaker)
                continue;
            const bool connected = std::any_of(connectedSpeakers.begin(), connectedSpeakers.end(), [&](const auto &other) {
                return other && (&*other == &*speaker || speaker->isEqual(&*other));
            });
            records << SpeakerRecord{speaker->surveyUUID(), speaker->syncOffset(), speaker->surveyDeviceTags(), connected};
        }
        noteSpeakerRecords(records, interval);
    }

    void noteSpeakerRecords(const QList<SpeakerRecord> &records, double interval);

private:
    CWPreferences &m_preferences;
};
