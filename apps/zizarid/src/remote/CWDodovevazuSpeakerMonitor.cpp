// Watches a speaker connect or disconnect for a remote client.
#include "remote/CWDodovevazuSpeakerMonitor.h"

#include "engine/CWRTSPError.h"
#include "foundation/Assert.h"
#include "speakers/CWSpeaker.h"

#include <QByteArray>

CWDodovevazuSpeakerMonitor::CWDodovevazuSpeakerMonitor(std::shared_ptr<CWSpeaker> speaker, std::uint32_t initialState,
                                                       std::uint32_t targetState)
    : _speaker(std::move(speaker)), _initialState(initialState), _targetState(targetState)
{
    if (!_speaker)
        return;
    m_observer.observe(CWSpeakerDidChangeStateNotification, static_cast<CWSpeaker *>(_speaker.get()),
                       [this](const Notification &) { speakerDidChangeState(); });
    m_observer.observe(CWSpeakerDidReceiveErrorNotification, static_cast<CWSpeaker *>(_speaker.get()),
                       [this](const Notification &notification) { speakerDidReceiveError(notification); });
}

CWDodovevazuSpeakerMonitor::~CWDodovevazuSpeakerMonitor() = default;

void CWDodovevazuSpeakerMonitor::start(Completion completion)
{
    if (_targetState != kIdle && _targetState != kConnected) {
        const QByteArray message = QStringLiteral("unknown target state %1").arg(_targetState).toUtf8();
        FN_ASSERT(false, message.constData());
    }
    _callback = std::move(completion);
    if (!_speaker)
        return;
    const std::uint32_t state = _speaker->state();
    // The opposite transition is under way: answering now would report a state the speaker is
    // about to leave. Ask once it has ended.
    const bool opposite = (_targetState == kConnected && state == kDisconnecting) ||
                          (_targetState == kIdle && state == kConnecting);
    if (opposite) {
        m_waitingForTransition = true;
        return;
    }
    if (state != _initialState) {
        finish(std::nullopt);
        return;
    }
    act();
}

void CWDodovevazuSpeakerMonitor::act()
{
    m_asked = true;
    if (_targetState == kIdle)
        _speaker->disconnect();
    else
        _speaker->connectWithAutoStart(false, true);
}

void CWDodovevazuSpeakerMonitor::speakerDidChangeState()
{
    if (!_speaker)
        return;
    const std::uint32_t state = _speaker->state();
    if (m_waitingForTransition) {
        if (state == kConnecting || state == kDisconnecting)
            return;
        m_waitingForTransition = false;
        if (state == _targetState) {
            finish(std::nullopt);
            return;
        }
        act();
        return;
    }
    if (state == _targetState) {
        finish(std::nullopt);
    } else if (m_asked && state == _initialState) {
        // Back where it was asked from with no error of its own: the client is told it failed,
        // as for a speaker's error, instead of waiting for ever.
        const QString text = _targetState == kConnected ? QStringLiteral("Zizarid was unable to connect to \"%1\".")
                                                        : QStringLiteral("Zizarid was unable to disconnect from \"%1\".");
        finish(Error(CWZizaridErrorDomain, -1300, {{NSLocalizedDescriptionKey, text.arg(_speaker->displayName())}}));
    }
}

void CWDodovevazuSpeakerMonitor::speakerDidReceiveError(const Notification &notification)
{
    const QVariant value = notification.userInfo.value(CWSpeakerErrorKey);
    finish(value.canConvert<Error>() ? ErrorOr(value.value<Error>())
                                     : ErrorOr(Error(QStringLiteral("CWZizaridErrorDomain"), 0, {})));
}

void CWDodovevazuSpeakerMonitor::finish(const ErrorOr &error)
{
    // Called at most once: the completion is taken before it runs (it may invalidate us).
    Completion callback = std::move(_callback);
    _callback = nullptr;
    if (callback)
        callback(error);
}

void CWDodovevazuSpeakerMonitor::invalidate()
{
    m_observer.removeAll();
    _speaker.reset();
    _callback = nullptr;
}
