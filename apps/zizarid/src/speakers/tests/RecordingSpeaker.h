#pragma once
// A speaker that connects and disconnects at once, as device speakers do, and counts the calls. It
// can pass for any type of speaker, and its disconnect can be held in the disconnecting state, as
// a network speaker's is while its receiver answers.

#include "speakers/CWSpeaker.h"

class RecordingSpeaker : public CWSpeaker
{
public:
    explicit RecordingSpeaker(QString longIdentifier = QString(), QString name = QString())
        : m_longIdentifier(std::move(longIdentifier)), m_name(std::move(name))
    {
    }
    QString longIdentifier() const override { return m_longIdentifier; }
    QString name() const override { return m_name; }
    unsigned speakerType() const override { return type; }
    void connect() override
    {
        ++connects;
        setSpeakerState(CWSpeakerStateConnected);
    }
    void disconnect() override
    {
        ++disconnects;
        setSpeakerState(holdsDisconnect ? CWSpeakerStateDisconnecting : CWSpeakerStateIdle);
    }
    /// Ends a disconnect that was held.
    void finishDisconnect() { setSpeakerState(CWSpeakerStateIdle); }
    void flush() override { ++flushes; }
    void willTerminate() override { ++terminations; }

    unsigned type = CWSpeakerTypeNone;
    bool holdsDisconnect = false;
    int connects = 0;
    int disconnects = 0;
    int flushes = 0;
    int terminations = 0;

private:
    QString m_longIdentifier;
    QString m_name;
};

/// A subclass that adds nothing: the same long identifier still makes it a different speaker.
class OtherRecordingSpeaker : public RecordingSpeaker
{
public:
    using RecordingSpeaker::RecordingSpeaker;
};
