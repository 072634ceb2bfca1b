#include "vudoruza/TMApplicationScriptGrabbers.h"

#include "vudoruza/Vudoruza.h"

#include "virirez/FNDebugCenter.h"
#include "virirez/FNSystem.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#define TM_SCRIPT_GRABBER(Class, bundleID, notification)                                                 \
    Class::Class() : TMAppleScriptTrackInfoGrabber(bundleID) {}                                          \
    std::shared_ptr<Class> Class::init() { return madeWithScript(std::shared_ptr<Class>(new Class())); } \
    QString Class::distributedNotificationName() const { return QStringLiteral(notification); }

TM_SCRIPT_GRABBER(TMiTunesTrackInfoGrabber, FNBundleIDForiTunes(), "com.apple.iTunes.playerInfo")
TM_SCRIPT_GRABBER(TMMusicTrackInfoGrabber, FNBundleIDForMusic(), "com.apple.Music.playerInfo")
TM_SCRIPT_GRABBER(TMVLCTrackInfoGrabber, QStringLiteral("org.videolan.vlc"), "VLCPlayerStateDidChange")

TMDezovurOdarazarInfoGrabber::TMDezovurOdarazarInfoGrabber() : TMAppleScriptTrackInfoGrabber(kServiceName) {}

TMDezovurOdarazarInfoGrabber::~TMDezovurOdarazarInfoGrabber() = default;

std::shared_ptr<TMDezovurOdarazarInfoGrabber> TMDezovurOdarazarInfoGrabber::init()
{
    return std::shared_ptr<TMDezovurOdarazarInfoGrabber>(new TMDezovurOdarazarInfoGrabber());
}

QString TMDezovurOdarazarInfoGrabber::distributedNotificationName() const
{
    return QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying");
}

QString TMDezovurOdarazarInfoGrabber::description() const
{
    if (!readsApplicationObject())
        return TMAppleScriptTrackInfoGrabber::description();
    return QString::asprintf("<TMDezovurOdarazarInfoGrabber: %p %s>", static_cast<const void *>(this), qUtf8Printable(kServiceName));
}

std::optional<TMTrackInformation> TMDezovurOdarazarInfoGrabber::trackInfoFromApplicationProperties(const QVariantMap &properties)
{
    if (!properties.value(QStringLiteral("isConnected")).toBool())
        return std::nullopt;
    // Only values of the advertised types count; an empty text is no text.
    const auto text = [&properties](const QString &key) {
        const QVariant value = properties.value(key);
        if (value.typeId() != QMetaType::QString)
            return QString();
        const QString string = value.toString().left(TMTrackInformation::maxTextLength);
        return string.isEmpty() ? QString() : string;
    };
    TMTrackInformation info;
    info.setName(text(QStringLiteral("trackTitle")));
    info.setArtist(text(QStringLiteral("artist")));
    info.setAlbum(text(QStringLiteral("album")));
    const QVariant artwork = properties.value(QStringLiteral("artwork"));
    if (artwork.typeId() == QMetaType::QByteArray && !artwork.toByteArray().isEmpty())
        info.setArtwork(artwork.toByteArray());
    info = info.bounded();
    if (info.name().isEmpty() && info.artist().isEmpty() && info.album().isEmpty())
        return std::nullopt;
    return info;
}

void TMDezovurOdarazarInfoGrabber::grabbingWillStart()
{
    if (!readsApplicationObject())
        return TMAppleScriptTrackInfoGrabber::grabbingWillStart();
    m_question = std::make_unique<QObject>();
    // It started or ended on the bus: what it plays is read again (an application that ended
    // plays nothing, and one that starts says nothing until its track changes).
    auto *watcher = new QDBusServiceWatcher(kServiceName, QDBusConnection::sessionBus(),
                                           QDBusServiceWatcher::WatchForOwnerChange, m_question.get());
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, m_question.get(), [this] { performGrab(); });
}

void TMDezovurOdarazarInfoGrabber::grabbingDidStop()
{
    if (!readsApplicationObject())
        return TMAppleScriptTrackInfoGrabber::grabbingDidStop();
    // The question's context goes with it: an answer that comes later reaches no one.
    m_question.reset();
    m_asking = false;
    m_askAgain = false;
}

void TMDezovurOdarazarInfoGrabber::timerDidFire()
{
    if (!readsApplicationObject())
        return TMAppleScriptTrackInfoGrabber::timerDidFire();
    // No polling: the application announces its changes.
}

void TMDezovurOdarazarInfoGrabber::performGrab()
{
    if (!readsApplicationObject() || !active() || !m_question)
        return; // the helper polls for a script
    if (m_asking) {
        // One question at a time: a change announced meanwhile is asked about when it is answered.
        m_askAgain = true;
        return;
    }
    m_asking = true;
    QDBusMessage ask = QDBusMessage::createMethodCall(kServiceName, kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("GetAll"));
    ask << kInterface;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ask, kBusTimeout), m_question.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, m_question.get(), [this, watcher] {
        watcher->deleteLater();
        m_asking = false;
        const QDBusPendingReply<QVariantMap> reply = *watcher;
        if (!reply.isError()) {
            gotNewTrackInformation(trackInfoFromApplicationProperties(reply.value()));
        } else if (reply.error().type() == QDBusError::NoReply || reply.error().type() == QDBusError::Timeout) {
            // Busy, not gone: what it played last still stands until it answers.
            FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s: no answer: %s", qUtf8Printable(description()), qUtf8Printable(reply.error().message()));
        } else {
            // Not running (or not receiving anything readable): nothing plays.
            FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s: %s", qUtf8Printable(description()), qUtf8Printable(reply.error().message()));
            gotNewTrackInformation(std::nullopt);
        }
        if (std::exchange(m_askAgain, false))
            performGrab();
    });
}
