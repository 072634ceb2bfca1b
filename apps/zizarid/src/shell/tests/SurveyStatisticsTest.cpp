#include "shell/CWPreferences.h"
#include "shell/CWSurveyStatisticsManager.h"

#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

namespace {

// What the survey reads of a speaker.
struct FakeSpeaker
{
    QString uuid;
    float offset = 0.0f;
    QStringList tags;
    QString surveyUUID() const { return uuid; }
    float syncOffset() const { return offset; }
    QStringList surveyDeviceTags() const { return tags; }
    bool isEqual(const FakeSpeaker *other) const { return other && other->uuid == uuid; }
};

using Speakers = QList<std::shared_ptr<FakeSpeaker>>;

} // namespace

class SurveyStatisticsTest : public ::testing::Test
{
protected:
    QString suite = QStringLiteral("com.rizudoza.zizarid.survey-test-%1").arg(QCoreApplication::applicationPid());
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    CWSurveyStatisticsManager survey{prefs};
    void TearDown() override { defaults.removePersistentDomainForName(suite); }
};

TEST_F(SurveyStatisticsTest, ConnectedSecondsAddUp)
{
    auto kitchen = std::make_shared<FakeSpeaker>(FakeSpeaker{"K", 0.25f, {"AirPlay", "AP2"}});
    auto group = std::make_shared<FakeSpeaker>(FakeSpeaker{"G", 0.0f, {"Group"}});
    const Speakers all{kitchen, group};
    // A record of a speaker that is not around any more stays as it is.
    prefs.setSurveyStatistics(QVariantMap{{"old", QVariantMap{{"active", qint64(5)}}}});

    survey.noteConnectedSpeakers(Speakers{kitchen}, all, 30.0);
    survey.noteConnectedSpeakers(Speakers{kitchen}, all, 30.9); // whole seconds only
    kitchen->offset = 0.5f;
    survey.noteConnectedSpeakers(Speakers{}, all, 30.0);         // idle through the third

    const QVariantMap stats = prefs.surveyStatistics();
    const QVariantMap k = stats.value("K").toMap();
    EXPECT_EQ(k.value("active").toLongLong(), 60);
    EXPECT_DOUBLE_EQ(k.value("offset").toDouble(), 0.5) << "the current offset";
    EXPECT_EQ(k.value("type").toStringList(), QStringList({"AirPlay", "AP2"}));
    EXPECT_EQ(stats.value("G").toMap().value("active").toLongLong(), 0);
    EXPECT_EQ(stats.value("old").toMap().value("active").toLongLong(), 5);
}

TEST_F(SurveyStatisticsTest, BadIntervalsAndStoredValuesCountNothing)
{
    auto speaker = std::make_shared<FakeSpeaker>(FakeSpeaker{"S", 0.0f, {}});
    prefs.setSurveyStatistics(QVariantMap{{"S", QVariantMap{{"active", "lots"}}}});
    survey.noteConnectedSpeakers(Speakers{speaker}, Speakers{speaker}, std::nan(""));
    survey.noteConnectedSpeakers(Speakers{speaker}, Speakers{speaker}, -30.0);
    EXPECT_EQ(prefs.surveyStatistics().value("S").toMap().value("active").toLongLong(), 0);
    survey.noteConnectedSpeakers(Speakers{speaker}, Speakers{speaker}, 30.0);
    EXPECT_EQ(prefs.surveyStatistics().value("S").toMap().value("active").toLongLong(), 30);
}
