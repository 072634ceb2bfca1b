/*
 * Fetches image bytes from a local file or an http(s) address and hands them to a completion on
 * the main thread. Each request becomes a shared Load that the file thread, the network reply or
 * the deadline timer may try to end; the first one does, and later attempts find it finished.
 * Local files are read on a detached thread that reports back through the main queue, while HTTP
 * runs on the reply's signals. The loader keeps only weak references to its loads, plus a guard
 * token whose replacement silences the completions of the loads begun before.
 */
#include "vudoruza/TMArtworkLoader.h"

#include "foundation/DispatchQueue.h"
#include "foundation/Timer.h"
#include "vudoruza/TMTrackInfoGrabber.h"
#include "vudoruza/TMTrackInformation.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/// One load: whichever comes first of its result and its time-out finishes it.
struct TMArtworkLoader::Load
{
    // Expires when the loader cancels or is destroyed; finish() then still stops the timer and the
    // reply, but calls nobody.
    std::weak_ptr<int> guard;
    Completion completion;
    bool finished = false;
    std::shared_ptr<Timer> deadline;
    QNetworkReply *reply = nullptr;

    void finish(const QByteArray &artwork)
    {
        if (finished)
            return;
        finished = true;
        if (deadline)
            deadline->invalidate();
        if (reply) {
            QNetworkReply *r = reply;
            reply = nullptr;
            // abort() emits finished, so the reply is disconnected first; that also drops the
            // references to this load held by the handlers. deleteLater() is needed because this
            // may be running inside one of the reply's own signals.
            r->disconnect();
            r->abort();
            r->deleteLater();
        }
        if (guard.expired())
            return;
        // Moved into a local, so the callback and what it captured are released after this one
        // call.
        const Completion done = std::move(completion);
        if (done)
            done(artwork);
    }
};

TMArtworkLoader::TMArtworkLoader(double timeoutSeconds) : m_timeout(timeoutSeconds), m_guard(std::make_shared<int>(0))
{
}

TMArtworkLoader::~TMArtworkLoader()
{
    cancel();
}

bool TMArtworkLoader::isLoadableURL(const QUrl &url)
{
    if (!url.isValid())
        return false;
    if (url.isLocalFile())
        return url.host().isEmpty() && !url.toLocalFile().isEmpty();
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

void TMArtworkLoader::cancel()
{
    // The token is replaced before any load is finished, so each finds its guard expired; loads
    // started later take the new one.
    m_guard = std::make_shared<int>(0);
    // Every load under way ends now, without its completion (the guard it holds is gone); a
    // file still being read on its thread finds its load finished.
    const auto loads = std::move(m_loads);
    m_loads.clear();
    for (const std::weak_ptr<Load> &weak : loads) {
        if (const auto load = weak.lock())
            load->finish({});
    }
}

void TMArtworkLoader::load(const QUrl &url, Completion completion)
{
    auto load = std::make_shared<Load>();
    load->guard = m_guard;
    load->completion = std::move(completion);
    // A refused address gets no deadline and no entry in m_loads, but a cancel before the queued
    // call runs still silences it through the guard.
    if (!isLoadableURL(url)) {
        // Still later, never from inside the call.
        DispatchQueue::main().async([load] { load->finish({}); });
        return;
    }
    // The load owns its timer, so the timer holds the load weakly; a strong capture would tie the
    // two in a cycle. A zero or negative time-out becomes one millisecond.
    load->deadline = Timer::scheduledTimer(std::max(m_timeout, 0.001), false, [weak = std::weak_ptr<Load>(load)](Timer &) {
        if (const auto load = weak.lock())
            load->finish({});
    });
    // Loads do not remove themselves when they end; sweeping expired entries here keeps the list
    // from growing with each request.
    std::erase_if(m_loads, [](const std::weak_ptr<Load> &weak) { return weak.expired(); });
    m_loads.push_back(load);
    if (url.isLocalFile())
        loadFile(url.toLocalFile(), load);
    else
        loadHTTP(url, load);
}

QByteArray TMArtworkLoader::readRegularFile(const QString &path, qsizetype maxBytes)
{
    // O_NONBLOCK lets the open of a pipe return without a writer, so that the type check below can
    // turn it away.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    QByteArray bytes;
    struct stat st{};
    // Asked of the open descriptor, not the path, so type and size belong to the very file that is
    // read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxBytes) {
        // One byte past its size: a file that grew past the limit since is seen to be larger.
        bytes.resize(qsizetype(st.st_size) + 1);
        // With a limit of 10, a 10-byte file gets an 11-byte buffer; if it has grown meanwhile,
        // the eleventh byte arrives and the result is dropped.
        qsizetype total = 0;
        while (total < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            total += got;
        }
        bytes.truncate(total);
        if (total > maxBytes)
            bytes = QByteArray();
    }
    ::close(fd);
    return bytes;
}

void TMArtworkLoader::loadArtworkAndPost(const QUrl &url, const TMTrackInformation &info, const std::weak_ptr<TMTrackInfoGrabber> &grabber)
{
    // The grabbers that call this own the loader, so the completion holds them weakly and a
    // pending load does not keep them alive.
    load(url, [grabber, info](const QByteArray &artwork) {
        const auto strong = grabber.lock();
        if (!strong || !strong->active())
            return;
        TMTrackInformation withArtwork = info;
        if (!artwork.isNull())
            withArtwork.setArtwork(artwork);
        strong->gotNewTrackInformation(withArtwork);
    });
}

void TMArtworkLoader::loadFile(const QString &path, const std::shared_ptr<Load> &load)
{
    // A file system that does not answer holds only this thread, which the time-out leaves behind.
    std::thread([path, load]() mutable {
        // The lambda is mutable so that the move below hands the reference over; in a const lambda
        // std::move would copy it.
        QByteArray bytes = readRegularFile(path, TMTrackInformation::maxArtworkBytes);
        if (!TMTrackInformation::isUsableArtwork(bytes))
            bytes = QByteArray();
        // The load (with its timer) must end on the main thread: this thread keeps no reference.
        DispatchQueue::main().async([load = std::move(load), bytes] { load->finish(bytes); });
    }).detach();
}

void TMArtworkLoader::loadHTTP(const QUrl &url, const std::shared_ptr<Load> &load)
{
    if (!m_network) {
        m_network = std::make_unique<QNetworkAccessManager>();
        m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply *reply = m_network->get(request);
    // The handlers connected below keep the load alive during the transfer, as m_loads holds it
    // only weakly; finish() uses this pointer to disconnect them.
    load->reply = reply;
    auto body = std::make_shared<QByteArray>();
    const auto tooLarge = [reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        return length.isValid() && length.toLongLong() > TMTrackInformation::maxArtworkBytes;
    };
    // A declared length over the limit ends the load before the body is taken; without a declared
    // length, the count in readyRead decides.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [load, tooLarge] {
        if (tooLarge())
            load->finish({});
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [load, reply, body] {
        // Read only up to one byte past the limit: a body that goes on is not kept in memory.
        body->append(reply->read(TMTrackInformation::maxArtworkBytes + 1 - body->size()));
        if (body->size() > TMTrackInformation::maxArtworkBytes)
            load->finish({});
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [load, reply, body] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A reply without an HTTP status reads as 0 and is refused here too.
        if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
            load->finish({});
            return;
        }
        // Takes what arrived since the last readyRead, still within the same limit.
        body->append(reply->read(TMTrackInformation::maxArtworkBytes + 1 - body->size()));
        load->finish(TMTrackInformation::isUsableArtwork(*body) ? *body : QByteArray());
    });
}
