#pragma once
/// One speaker's panel in the speaker options window: icon, name, the sync offset slider with its
/// label, the hide box and, for AirPlay speakers, a live statistics line. A panel stands either for
/// a present speaker or for a hidden one (its record in the hidden-speakers preference: "speakerType",
/// "longIdentifier", "name", "displayName"), whose slider is disabled and whose hide box is on.
///
/// Main thread only.

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class CWPreferences;
class CWSpeaker;
class CWSpeakerCabinet;
class QCheckBox;
class QLabel;
class QWidget;
class SVSyncSlider;

class SVSpeakerOptionsViewController
{
public:
    /// The panel's name for each speaker type that has one; empty for the others.
    static QString nibNameForSpeakerType(unsigned type);
    /// "Default" below 0.001 s either way, else "%.2f".
    static QString syncLabelText(float offset);

    /// nullptr for a speaker (or record) of a type without a panel (groups, offline placeholders).
    static std::unique_ptr<SVSpeakerOptionsViewController> withSpeaker(std::shared_ptr<CWSpeaker> speaker,
                                                                       std::weak_ptr<CWSpeakerCabinet> cabinet,
                                                                       CWPreferences &preferences);
    static std::unique_ptr<SVSpeakerOptionsViewController> withHiddenRecord(const QVariantMap &record,
                                                                            std::weak_ptr<CWSpeakerCabinet> cabinet,
                                                                            CWPreferences &preferences);
    ~SVSpeakerOptionsViewController();

    /// The present speaker; nullptr for a hidden one.
    const std::shared_ptr<CWSpeaker> &speaker() const { return _speaker; }
    const QVariantMap &hiddenRecord() const { return _record; }
    bool isHidden() const { return _isHidden; }
    QString name() const;
    unsigned speakerType() const;
    QString longIdentifier() const;

    QWidget *view() const { return m_view; }
    SVSyncSlider *syncSlider() const { return _syncSlider; }
    QLabel *syncLabel() const { return _syncLabel; }
    QCheckBox *hideCheckbox() const { return _hideCheckbox; }
    QLabel *statisticsField() const { return _statistics; }

    /// Every statistic of a present AirPlay speaker, one "%@: %@" line per key in key order; nil
    /// for the others.
    std::optional<QString> statistics() const;
    /// The live line of a present AirPlay speaker: "Statistics: " and its audio statistics.
    void updateStatistics();
    void showSyncLabelFromOffset(float offset);
    /// The slider moved: the speaker takes the offset and the preferences keep it.
    void syncSliderAction();
    /// Hides a present speaker, brings a hidden one back.
    void toggleHide();

private:
    SVSpeakerOptionsViewController(std::shared_ptr<CWSpeaker> speaker, const QVariantMap &record,
                                   std::weak_ptr<CWSpeakerCabinet> cabinet, CWPreferences &preferences);
    void loadView();

    std::shared_ptr<CWSpeaker> _speaker;
    QVariantMap _record;
    bool _isHidden = false;
    std::weak_ptr<CWSpeakerCabinet> m_cabinet;
    CWPreferences &m_preferences;
    QPointer<QWidget> m_view;
    QLabel *_iconView = nullptr;
    QLabel *_name = nullptr;
    SVSyncSlider *_syncSlider = nullptr;
    QLabel *_syncLabel = nullptr;
    QCheckBox *_hideCheckbox = nullptr;
    QLabel *_statistics = nullptr;
};
