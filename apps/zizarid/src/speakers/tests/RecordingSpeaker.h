#pragma once
// A speaker that connects and disconnects at once, as device speakers do, and counts the calls.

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
    void connect() override
    {
        ++connects;
        setSpeakerState(CWSpeakerStateConnected);
    }
    void disconnect() override
    {
        ++disconnects;
        setSpeakerState(CWSpeakerStateIdle);
    }

    int connects = 0;
    int disconnects = 0;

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
