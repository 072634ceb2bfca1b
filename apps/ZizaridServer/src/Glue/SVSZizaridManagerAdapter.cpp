// The controller's sender seam on the receiver engine's sender manager and client.
#include "Glue/SVSZizaridManagerAdapter.h"

#include <QSet>

// MARK: - One sender

SVSZizaridClientAdapter::SVSZizaridClientAdapter(SVSZizaridManager &manager, std::shared_ptr<NetService> service)
    : m_manager(manager), m_service(std::move(service))
{
}

// A sender's identity throughout this adapter: the manager's wrappers are keyed by this name and
// the link is matched by it.
QString SVSZizaridClientAdapter::name() const
{
    return m_service->name();
}

QString SVSZizaridClientAdapter::clientInstanceID() const
{
    // Parsed anew on each call, so the answer follows whatever record wrapperFor last put in
    // m_service.
    const TXTRecordDictionary txt = NetService::dictionaryFromTXTRecordData(m_service->TXTRecordData());
    return QString::fromUtf8(txt.value(QStringLiteral("instance-identifier")));
}

CWRClient *SVSZizaridClientAdapter::client() const
{
    // The match is by name, not by NetService pointer, so a refreshed record still finds its
    // client. It is asked for on each call and not stored, because the manager's link can change
    // between calls.
    CWRClient *current = m_manager.currentZizarid();
    return current && current->name() == name() ? current : nullptr;
}

bool SVSZizaridClientAdapter::canReverseConnect() const
{
    const CWRClient *linked = client();
    return linked && linked->canReverseConnect();
}

bool SVSZizaridClientAdapter::connectToSpeakerWithIdentifier(const QString &identifier)
{
    // A sender that is not linked has no client here, so the request is refused with false and
    // nothing is sent.
    CWRClient *linked = client();
    return linked && linked->connectToSpeakerWithIdentifier(identifier);
}

bool SVSZizaridClientAdapter::disconnectSpeakerWithIdentifier(const QString &identifier)
{
    CWRClient *linked = client();
    return linked && linked->disconnectSpeakerWithIdentifier(identifier);
}

SVSSenderMetadata SVSZizaridClientAdapter::currentMetadata() const
{
    if (const CWRClient *linked = client())
        return SVSSenderMetadata::fromMetadata(linked->currentMetadata());
    // Reached only without a link: a linked sender answers from its client even when that has no
    // track. With no advertisement either, the result is a default SVSSenderMetadata, whose
    // isEmpty() is true.
    const std::optional<SVSMetadata> advertised = m_manager.metadataForZizarid(m_service);
    return advertised ? SVSSenderMetadata::fromMetadata(*advertised) : SVSSenderMetadata();
}

void SVSZizaridClientAdapter::remoteControlCommand(const QString &command)
{
    if (CWRClient *linked = client())
        linked->remoteControlCommand(command);
}

bool SVSZizaridClientAdapter::canRemoteControl() const
{
    const CWRClient *linked = client();
    return linked && linked->canRemoteControl();
}

bool SVSZizaridClientAdapter::isUpgradableVersion() const
{
    const CWRClient *linked = client();
    return linked && linked->isUpgradableVersion();
}

SVSRemoteSpeakerList SVSZizaridClientAdapter::remoteSpeakerList() const
{
    const CWRClient *linked = client();
    return linked ? linked->remoteSpeakerList() : SVSRemoteSpeakerList();
}

void SVSZizaridClientAdapter::setSpeakerVolume(double volume, const QString &identifier)
{
    if (CWRClient *linked = client())
        linked->setSpeakerVolume(volume, identifier);
}

std::optional<SVSAudioSourceList> SVSZizaridClientAdapter::sourceList() const
{
    const CWRClient *linked = client();
    // An unlinked sender gives no list at all, which callers can tell apart from an empty one.
    return linked ? linked->sourceList() : std::nullopt;
}

void SVSZizaridClientAdapter::selectSource(const SVSAudioSource &source)
{
    if (CWRClient *linked = client())
        linked->selectSource(source);
}

// MARK: - The manager

SVSZizaridManagerAdapter::SVSZizaridManagerAdapter(SVSZizaridManager &manager) : m_manager(manager)
{
    // The object travels as a void pointer, so it is cast to the interface first: the address of
    // another base could differ from the interface pointer an observer compares it with.
    void *self = static_cast<SVSZizaridManagerInterface *>(this);
    m_observations.observe(SVSZizaridManagerZizaridsDidChangeNotification, &m_manager, [this, self](const Notification &n) {
        // Pruning comes before the repost, so an observer that asks for senders in its handler is
        // answered from a map already cut down.
        forgetUnlisted();
        repost(n, self);
    });
    m_observations.observe(SVSZizaridManagerCurrentZizaridDidCloseNotification, &m_manager,
                           [this, self](const Notification &n) { repost(n, self); });
    // The clients post with themselves as object; only the linked one's reach the controller.
    for (const QString &name : {CWRClientDidChangeNotification, CWRMetadataDidChangeNotification,
                                CWRSpeakersDidChangeNotification, CWRClientErrorNotification}) {
        m_observations.observe(name, nullptr, [this](const Notification &n) {
            // Looked up at each delivery, because the link can change after the observer is set.
            CWRClient *linked = m_manager.currentZizarid();
            if (!linked || n.object != linked)
                return;
            // The temporary pointer from wrapperFor lives until repost returns, so the wrapper
            // cannot be destroyed while observers are being called with it.
            repost(n, static_cast<SVSZizaridClientInterface *>(wrapperFor(linked->netService()).get()));
        });
    }
}

void SVSZizaridManagerAdapter::repost(const Notification &notification, void *object)
{
    NotificationCenter::defaultCenter().postNotification(notification.name, object, notification.userInfo);
}

void SVSZizaridManagerAdapter::start()
{
    m_manager.start();
}

void SVSZizaridManagerAdapter::stop()
{
    m_manager.stop();
    // Runs after the manager has stopped, so wrappers are compared with the list as stopping left
    // it.
    forgetUnlisted();
}

std::shared_ptr<SVSZizaridClientAdapter> SVSZizaridManagerAdapter::wrapperFor(const std::shared_ptr<NetService> &service) const
{
    if (!service)
        return nullptr;
    // For a new name operator[] inserts an empty pointer, and the reference lets the code below
    // fill that entry in place. A known wrapper only gets the new record, so pointers held
    // elsewhere keep naming the same sender.
    std::shared_ptr<SVSZizaridClientAdapter> &wrapper = m_wrappers[service->name()];
    if (!wrapper)
        wrapper = std::make_shared<SVSZizaridClientAdapter>(m_manager, service);
    else
        wrapper->m_service = service;
    return wrapper;
}

void SVSZizaridManagerAdapter::forgetUnlisted()
{
    // Closed senders count as listed, so closing alone does not cost a sender its wrapper.
    QSet<QString> listed;
    for (const auto &service : m_manager.zizaridsIncludingClosed(true))
        listed.insert(service->name());
    // A count of 1 means that only the map holds the wrapper. If an unlisted sender's wrapper is
    // also held by the controller, the count is 2 and it stays until a later prune finds it
    // released.
    m_wrappers.removeIf([&](const auto &entry) { return !listed.contains(entry.key()) && entry.value().use_count() == 1; });
}

std::shared_ptr<SVSZizaridClientInterface> SVSZizaridManagerAdapter::currentZizarid() const
{
    const CWRClient *linked = m_manager.currentZizarid();
    return linked ? wrapperFor(linked->netService()) : nullptr;
}

QList<std::shared_ptr<SVSZizaridClientInterface>> SVSZizaridManagerAdapter::zizaridsIncludingClosed(bool includingClosed) const
{
    QList<std::shared_ptr<SVSZizaridClientInterface>> zizarids;
    for (const auto &service : m_manager.zizaridsIncludingClosed(includingClosed))
        zizarids << wrapperFor(service);
    return zizarids;
}

std::shared_ptr<SVSZizaridClientInterface> SVSZizaridManagerAdapter::zizaridWithClientInstanceID(const QString &identifier) const
{
    // A null answer from the manager passes through wrapperFor as null.
    return wrapperFor(m_manager.zizaridWithClientInstanceID(identifier));
}

bool SVSZizaridManagerAdapter::selectZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid)
{
    if (!zizarid)
        return m_manager.selectZizarid(nullptr);
    // Another implementation of the interface carries no NetService to link, so it is refused.
    const auto *wrapper = dynamic_cast<const SVSZizaridClientAdapter *>(zizarid.get());
    if (!wrapper)
        return false;
    if (wrapper->client())
        return true; // linked already
    // The record the browser has now: the sender may have been found again since.
    for (const auto &service : m_manager.zizaridsIncludingClosed(true)) {
        if (service->name() == wrapper->name())
            return m_manager.selectZizarid(service);
    }
    // The sender is no longer listed, so the last record its wrapper was given is tried and the
    // manager decides.
    return m_manager.selectZizarid(wrapper->netService());
}

std::optional<SVSSenderMetadata>
SVSZizaridManagerAdapter::metadataForZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) const
{
    // The cast of a null pointer is null, so a null sender and one of another class both end in
    // nullopt.
    const auto *adapter = dynamic_cast<const SVSZizaridClientAdapter *>(zizarid.get());
    if (!adapter)
        return std::nullopt;
    // Unlike currentMetadata(), this reads the advertisement even for the linked sender, and keeps
    // a missing one as nullopt.
    const std::optional<SVSMetadata> advertised = m_manager.metadataForZizarid(adapter->netService());
    return advertised ? std::optional(SVSSenderMetadata::fromMetadata(*advertised)) : std::nullopt;
}
