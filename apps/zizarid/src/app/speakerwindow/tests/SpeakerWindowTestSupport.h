#pragma once
// What the speaker window's tests share: a speaker the test scripts (name, type, state, volume,
// a transmission problem), and a listing of the window's list as the user sees it from the top.

#include "RecordingSpeaker.h"

#include "app/speakerwindow/SVSpeakerWindowController.h"
#include "speakers/CWSpeaker.h"
#include "speakers/SVImages.h"

#include <QStringList>

namespace windowtest {

class ScriptedSpeaker : public RecordingSpeaker
{
public:
    ScriptedSpeaker(const QString &name, unsigned speakerType, std::uint32_t initialState = CWSpeakerStateIdle)
        : RecordingSpeaker(QStringLiteral("id.") + name, name), m_name(name)
    {
        type = speakerType;
        mState = initialState;
    }
    QString name() const override { return m_name; }
    /// Renames it as a group is renamed: the name notification follows.
    void rename(const QString &name);
    bool hasTransmissionProblem() const override { return transmissionProblem; }
    QIcon icon() const override { return SVImageNamed(iconName); }
    /// A receiver that keeps volumes in steps of a tenth, as some do: what it is given is not
    /// what it then reports.
    void setVolume(float volume) override;

    QString iconName;
    bool transmissionProblem = false;
    bool roundsVolume = false;
    int volumeChanges = 0;

private:
    QString m_name;
};

/// The list from the top: "[GROUPS]" for a header, a row's name with " |" when its divider shows.
/// Fails the test when the views are not stacked edge to edge from the top, or when the document
/// view is not exactly as tall as they are.
QStringList listing(const SVSpeakerWindowController &window);

} // namespace windowtest
