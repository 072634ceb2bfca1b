/*
 * Plays to a Cast device by owning a Cast node between connect() and disconnect() and keeping it
 * supplied with volume, mute state, latency offset, badge and track metadata. The constructor
 * takes the names from the service's TXT record and the sync offset from the preferences.
 * connect() configures the node fully before it announces the connected state, and disconnect()
 * announces idle before it releases the node. Volume, offset and metadata changes are forwarded
 * while a node exists. When the node stops with an error, the error is worded for the user and
 * reported, and then the speaker either posts that it deserted or disconnects.
 */
#include "speakers/SVChromecastSpeaker.h"

#include "Cast/CXCastError.h"
#include "Cast/CXCastvale.h"
#include "Cast/CXCastvaleService.h"
#include "dnssd/NetService.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "foundation/Assert.h"
#include "shell/CWPreferences.h"
#include "speakers/SVImages.h"
#include "virirez/FNError.h"
#include "virirez/FNLogError.h"

#include <QGuiApplication>
#include <QImage>

#include <cmath>

namespace {

// One row ties a Cast error code to its user text. The format holds a single "%@", which
// wordedError() fills with the speaker's name; hidesDetails is passed on in the error's user info.
struct Wording {
    qint64 code;
    const char *title;
    const char *format;
    bool hidesDetails;
};

// wordedError() searches from the top and takes the first row with the code, so a code belongs
// here once. A Cast error without a row reaches the user unchanged.
constexpr Wording kWordings[] = {
    {CXCastError::Launch, "Remote Speaker Unavailable",
     "Zizarid is unable to configure the remote speaker \"%@\" for audio receiving. Please check that your network and "
     "Chromecast are functioning properly and try again later.",
     true},
    {CXCastError::DeviceBusy, "Remote Speaker Already In Use",
     "To use \"%@\" with Zizarid, be sure all other Cast senders are disconnected from it.", true},
    {CXCastError::ConnectionUserAbort, "Remote Speaker Connection Lost",
     "Another sender took over playback on the remote speaker \"%@\", causing Zizarid to disconnect.", true},
    {CXCastError::Connection, "Remote Speaker Connection Lost",
     "Zizarid lost connection to the remote speaker \"%@\". Please check the remote speaker and try again.", false},
};

} // namespace

SVChromecastSpeaker::SVChromecastSpeaker(ASDNetServiceRef service, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider)
    : _metadataProvider(std::move(metadataProvider)), _service(std::move(service))
{
    // Every later use of _service dereferences it unchecked. This assertion and the null test in
    // setNetService() keep it set.
    FN_PARAMETER_ASSERT(_service != nullptr);
    const TXTRecordDictionary txt = NetService::dictionaryFromTXTRecordData(_service->TXTRecordData());
    if (txt.contains(QStringLiteral("md")))
        _model = QString::fromUtf8(txt.value(QStringLiteral("md")));
    // The device's own "fn" name is preferred for display; a record without one, or with an empty
    // one, falls back to the service name.
    _name = QString::fromUtf8(txt.value(QStringLiteral("fn")));
    if (_name.isEmpty())
        _name = _service->name();
    // Cast offsets may be negative.
    const float offset = CWPreferences::sharedPrefs().syncOffsetForSpeaker(longIdentifier());
    // Accepts -1.0 to 1.0 seconds, so -0.4 is taken. A stored 1.5 is logged and the base class's
    // offset stays; NaN fails the comparison too and ends up in the log.
    if (std::fabs(offset) <= 1.0f)
        _syncOffset = offset;
    else
        FNLogError(QStringLiteral("Bad sync offset %1 %2").arg(double(offset), 0, 'f', 6).arg(longIdentifier()));
}

SVChromecastSpeaker::~SVChromecastSpeaker()
{
    // castvaleNode() hands out shared ownership, so the node can outlive a speaker destroyed
    // without disconnect(). Clearing the delegate detaches it from this object.
    if (_castvaleNode)
        _castvaleNode->setDelegate({});
}

QStringList SVChromecastSpeaker::surveyDeviceTags() const
{
    QStringList tags{QStringLiteral("Chromecast")};
    if (!_model.isEmpty())
        tags << _model;
    return tags;
}

QIcon SVChromecastSpeaker::icon() const
{
    return SVImageNamed(QStringLiteral("sv_icon_chromecast"));
}

// The service name, not the displayed name, is the key under which the sync offset is looked up;
// the two differ when the record has an "fn" entry.
QString SVChromecastSpeaker::longIdentifier() const
{
    return _service->name();
}

QString SVChromecastSpeaker::name() const
{
    return _name;
}

void SVChromecastSpeaker::setNetService(const ASDNetServiceRef &service)
{
    // A null service is ignored and the previous one stays. A node that is already running keeps
    // the service it was given; the next connect() uses the new one.
    if (service)
        _service = service;
}

QVariantMap SVChromecastSpeaker::badge() const
{
    const QString machine = _metadataProvider ? _metadataProvider->speakerMetadataMachineName() : QString();
    QString label = QStringLiteral("Streamed from Zizarid");
    // With a machine called "Studio" the label becomes "Streamed from Zizarid on Studio"; without
    // a provider or a machine name the suffix is left out.
    if (!machine.isEmpty())
        label += FNStringWithFormat(QStringLiteral(" on %@"), {machine});
    QVariantMap badge{{CXCastvaleBadgeLabel, label}};
    // The window icon belongs to QGuiApplication. Under a plain QCoreApplication the cast gives
    // null and the badge carries only its label.
    const auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    const QIcon icon = application ? QGuiApplication::windowIcon() : QIcon();
    if (!icon.isNull())
        badge.insert(CXCastvaleBadgeIcon, icon.pixmap(128).toImage());
    return badge;
}

QVariantMap SVChromecastSpeaker::metadata() const
{
    QVariantMap metadata;
    if (!_metadataProvider)
        return metadata;
    const std::pair<QString, QString> texts[] = {
        {CXCastvaleMetadataAlbum, _metadataProvider->speakerMetadataAlbum()},
        {CXCastvaleMetadataArtist, _metadataProvider->speakerMetadataArtist()},
        {CXCastvaleMetadataTitle, _metadataProvider->speakerMetadataTitle()},
    };
    for (const auto &[key, value] : texts) {
        // An empty text leaves its key out of the map altogether instead of sending an empty
        // value.
        if (!value.isEmpty())
            metadata.insert(key, value);
    }
    // Encoded album art comes first. If it is empty or cannot be decoded the image is null and the
    // provider's ready-made image is tried; if that is null as well, no artwork key is set.
    QImage artwork = QImage::fromData(_metadataProvider->speakerMetadataAlbumArt());
    if (artwork.isNull())
        artwork = _metadataProvider->speakerMetadataImage();
    if (!artwork.isNull())
        metadata.insert(CXCastvaleMetadataArtwork, artwork);
    return metadata;
}

void SVChromecastSpeaker::connect()
{
    if (state() == CWSpeakerStateConnected)
        return;
    _castvaleNode = std::make_shared<CXCastvaleNode>();
    // The pointer shares ownership with the speaker but points at its delegate base.
    // shared_from_this() requires that the speaker is already held by a shared_ptr when connect()
    // runs.
    _castvaleNode->setDelegate(std::shared_ptr<CXCastvaleNodeDelegate>(shared_from_this(), static_cast<CXCastvaleNodeDelegate *>(this)));
    _castvaleNode->setVolumeMuted(muted());
    _castvaleNode->setVolumeLevel(volume());
    _castvaleNode->setLatencyOffset(syncOffset());
    _castvaleNode->setBadge(badge());
    _castvaleNode->setService(
        CXCastvaleService::initWithNetService(_service->domain(), _service->type(), _service->name(), _service->TXTRecordData()));
    // The observer is in place before the state changes, so a stop during or after the
    // announcement reaches audioNodeDidStop(). The cast chooses the base whose address identifies
    // the sender.
    m_nodeObserver.observe(LMAudioNodeDidStopNotification, static_cast<LMInOutAudioNode *>(_castvaleNode.get()),
                           [this](const Notification &notification) { audioNodeDidStop(notification); });
    if (_metadataProvider) {
        _castvaleNode->setMetadata(metadata());
        m_providerObserver.observe(CWSpeakerMetadataProviderDidUpdateNotification, _metadataProvider->notificationObject(),
                                   [this](const Notification &notification) { metadataProviderDidUpdate(notification); });
    }
    // Announced last: whoever reacts to the connected state finds castvaleNode() set and fully
    // configured.
    setSpeakerState(CWSpeakerStateConnected);
}

void SVChromecastSpeaker::disconnect()
{
    if (state() == CWSpeakerStateIdle)
        return;
    // Observers go first, so a stop notification caused by taking the node down cannot come back
    // through audioNodeDidStop().
    m_nodeObserver.removeAll();
    m_providerObserver.removeAll();
    // Idle first: the manager takes the node off the graph while it still exists.
    setSpeakerState(CWSpeakerStateIdle);
    if (_castvaleNode)
        _castvaleNode->setDelegate({});
    _castvaleNode.reset();
}

void SVChromecastSpeaker::willTerminate()
{
    disconnect();
}

void SVChromecastSpeaker::noteVolumeChanged()
{
    // Without a node there is nothing to forward; connect() reads the current volume and mute
    // state when it makes one. The base class is told in both cases.
    if (_castvaleNode) {
        _castvaleNode->setVolumeMuted(muted());
        _castvaleNode->setVolumeLevel(volume());
    }
    CWSpeaker::noteVolumeChanged();
}

void SVChromecastSpeaker::setSyncOffset(float syncOffset)
{
    CWSpeaker::setSyncOffset(syncOffset);
    if (_castvaleNode)
        _castvaleNode->setLatencyOffset(syncOffset);
}

void SVChromecastSpeaker::metadataProviderDidUpdate(const Notification &)
{
    // Rebuilds the whole map, so a text that has become empty drops out of what the node is given.
    if (_castvaleNode)
        _castvaleNode->setMetadata(metadata());
}

void SVChromecastSpeaker::audioNodeDidStop(const Notification &notification)
{
    const QVariant error = notification.userInfo.value(QStringLiteral("error"));
    // A stop without an error in its user info is not a failure: nothing is reported and the state
    // stays as it is.
    if (!error.canConvert<Error>())
        return;
    const Error stopped = error.value<Error>();
    // Keep the speaker alive through the calls below: disconnecting may let its owner go.
    const std::shared_ptr<CWSpeaker> keep = shared_from_this();
    reportErrorToDelegate(stopped);
    // A lost connection only posts the desertion notice and leaves the state to its observers.
    // Another error, such as DeviceBusy, disconnects here. The test uses the node's original
    // error, not the worded one.
    if (stopped.is(CXCastErrorDomain, CXCastError::Connection))
        NotificationCenter::defaultCenter().postNotification(CWSpeakerDidDesertNotification, notificationObject());
    else
        disconnect();
}

// Replaces the title and text but keeps domain and code, so callers can still tell errors apart by
// code. The original user info is carried over, with the original error added as the underlying
// one and this speaker attached.
Error SVChromecastSpeaker::wordedError(const Error &error)
{
    if (error.domain() != CXCastErrorDomain)
        return error;
    for (const Wording &wording : kWordings) {
        if (wording.code != error.code())
            continue;
        QVariantMap userInfo = error.userInfo();
        userInfo.insert(NSUnderlyingErrorKey, QVariant::fromValue(error));
        userInfo.insert(CWSpeakerCabientSpeakerKey, QVariant::fromValue(shared_from_this()));
        userInfo.insert(FNErrorSupressesDetailsDisplay, wording.hidesDetails);
        // The name is put into the text first, and the finished text is then passed as the
        // argument of a bare "%@". A percent sign in a speaker's name is therefore not read as a
        // format a second time.
        return errorWithDomain(error.domain(), error.code(), userInfo, QString::fromUtf8(wording.title), QStringLiteral("%@"),
                               FNStringWithFormat(QString::fromUtf8(wording.format), {name()}));
    }
    return error;
}

void SVChromecastSpeaker::reportErrorToDelegate(const Error &error)
{
    CWSpeaker::reportErrorToDelegate(wordedError(error));
}

// Called by the node as its delegate. A device with display support gets a warning, not a failure:
// the speaker stays connected. The "don't show again" key contains the speaker's name, so the
// choice is kept apart for differently named speakers.
void SVChromecastSpeaker::castvaleNode(CXCastvaleNode *, bool displaySupported)
{
    if (!displaySupported)
        return;
    const QVariantMap userInfo{
        {FNErrorIsWarning, true},
        {FNErrorSupressesDetailsDisplay, true},
        {CWSpeakerCabientSpeakerKey, QVariant::fromValue(shared_from_this())},
        {FNErrorDontShowAgain, FNStringWithFormat(QStringLiteral("CXPoorAudioQualityWarning-%@"), {name()})},
    };
    // Calls the base class directly, because this error already has its final wording and needs no
    // pass through wordedError().
    CWSpeaker::reportErrorToDelegate(errorWithDomain(
        CXCastErrorDomain, 0, userInfo, QStringLiteral("Remote Speaker May Have Poor Audio Quality"),
        QStringLiteral("The Chromecast remote speaker “%@” may play with audible playback artifacts, due to a Google firmware bug."),
        name()));
}
