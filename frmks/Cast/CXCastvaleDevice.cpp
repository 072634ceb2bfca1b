/*
 * Runs a streaming session with one Cast device: it opens the channel, launches the receiver
 * application, agrees on a format and then sends audio stamped in the receiver's time. The
 * session's state belongs to _queue. Requests that wait for a reply run on _commandQueue and bring
 * their results back through _dispatchDeviceQueue, which drops them if the channel has changed.
 * Delegate calls go through _delegateQueue and notifications through the main queue.
 * openConnection has to come before startCasting, and closing clears the session so that the
 * device can be opened again.
 */
#include "Cast/CXCastvaleDevice.h"

#include "Cast/CXCastError.h"
#include "Cast/CXCastvale.h"
#include "Cast/CXCastvaleMessageBus.h"
#include "Cast/CXCastvaleServer.h"
#include "Cast/CXCastvaleService.h"
#include "Cast/CXDefaultMessageBus.h"
#include "Cast/CXDispatch.h"
#include "Cast/CXHeartBeatMessageBus.h"
#include "Cast/CXKeyPath.h"
#include "Cast/CXLog.h"
#include "Cast/CXSocketAddress.h"
#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PropertyListValues.h"
#include "virirez/FNGuiCategories.h"
#include "zirorez/au_time.h"
#include "zirorez/auclock.h"
#include "zirorez/ausampler.h"

#include <QHash>
#include <QImage>

#include <cmath>

namespace {

// In seconds, counted from the last stop and not from the new start.
constexpr double kUltraPredelay = 6.0;

// The stop time of every device name this process streamed to.
std::mutex &stopTimeLock()
{
    // Allocated and never freed, like the table below, so both stay usable while other static
    // objects are destroyed at exit.
    static std::mutex *lock = new std::mutex;
    return *lock;
}
QHash<QString, double> &stopTimes()
{
    static auto *map = new QHash<QString, double>;
    return *map;
}

// The escape codes are given out only for interactive output; otherwise both functions return
// empty strings and the log stays plain text.
const char *green()
{
    return CXDebugInteractive() ? "\033[32m" : "";
}
const char *reset()
{
    return CXDebugInteractive() ? "\033[0m" : "";
}

// A missing value and one that is not a string both give an empty string, so callers need a single
// isEmpty test for data that comes from the network.
QString stringAtKeyPath(const QVariantMap &map, const char *path)
{
    const QVariant value = ks_objectForKeyPath(map, QString::fromLatin1(path));
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

// The device has to be owned by a shared pointer, because its queued blocks rely on weak_from_this
// and the channel's delegate on shared_from_this.
std::shared_ptr<CXCastvaleDevice> CXCastvaleDevice::initWithService(std::shared_ptr<CXCastvaleService> service)
{
    return std::shared_ptr<CXCastvaleDevice>(new CXCastvaleDevice(std::move(service)));
}

CXCastvaleDevice::CXCastvaleDevice(std::shared_ptr<CXCastvaleService> service)
    : _queue(std::make_shared<DispatchQueue>(QStringLiteral("CXCastvaleDevice"))),
      _delegateQueue(std::make_shared<DispatchQueue>(QStringLiteral("CXCastvaleDevice.delegate"))),
      _commandQueue(std::make_shared<DispatchQueue>(QStringLiteral("CXCastvaleDevice.command"))),
      _service(std::move(service))
{
    stopTimes(); // made once, by the first device
}

CXCastvaleDevice::~CXCastvaleDevice()
{
    if (_deviceChannel) {
        // Detached first, so that closing the channel cannot call back into a device that is being
        // destroyed.
        _deviceChannel->setDelegate({});
        const std::shared_ptr<CXDeviceChannel> channel = _deviceChannel;
        dispatch_sync_recursive(*_queue, [&] { channel->connection()->closeWithError(std::nullopt); });
    }
    _server.reset();
    if (_clock)
        auclock_destroy(_clock);
    if (_sampler)
        ausampler_destroy(_sampler);
}

std::shared_ptr<CXCastvaleDeviceDelegate> CXCastvaleDevice::delegate() const
{
    std::shared_ptr<CXCastvaleDeviceDelegate> delegate;
    dispatch_sync_recursive(*_delegateQueue, [&] { delegate = _delegate.lock(); });
    return delegate;
}

void CXCastvaleDevice::setDelegate(const std::weak_ptr<CXCastvaleDeviceDelegate> &delegate)
{
    // On the delegate queue: once this returns, no call to the old delegate is running or to come.
    dispatch_sync_recursive(*_delegateQueue, [&] {
        _delegate = delegate;
        // Calls queued for the old delegate carry the old number and are dropped: one queued at
        // generation 3 does nothing once this makes it 4.
        _delegateGeneration.fetch_add(1, std::memory_order_seq_cst);
    });
}

float CXCastvaleDevice::rate() const
{
    return _rate.load();
}

double CXCastvaleDevice::getStopTime() const
{
    const QString name = _service ? _service->name() : QString();
    // 0 stands both for a service without a name and for a name with no recorded stop, so callers
    // test for a time above 0.
    if (name.isEmpty())
        return 0;
    std::lock_guard lock(stopTimeLock());
    return stopTimes().value(name, 0);
}

void CXCastvaleDevice::setStopTime(double time)
{
    const QString name = _service ? _service->name() : QString();
    if (name.isEmpty())
        return;
    // The table is shared by all devices of the process, whose queues differ, hence a lock rather
    // than a queue.
    std::lock_guard lock(stopTimeLock());
    stopTimes().insert(name, time);
}

// ---- Dispatch helpers ----

void CXCastvaleDevice::_dispatchAsyncDelegate(std::function<void(CXCastvaleDeviceDelegate &)> block)
{
    // Taken when the call is queued, not when it runs; the comparison in the block is what reveals
    // a delegate replaced in between.
    const uint32_t generation = _delegateGeneration.load();
    std::weak_ptr<CXCastvaleDevice> weak = weak_from_this();
    _delegateQueue->async([weak, generation, block = std::move(block)] {
        const std::shared_ptr<CXCastvaleDevice> self = weak.lock();
        if (!self || self->_delegateGeneration.load() != generation)
            return;
        // Marks the delegate queue as entered for the length of the call, so that a delegate which
        // calls setDelegate from inside it need not wait for the queue it is on.
        dispatch_enter_recursive(*self->_delegateQueue, [&] {
            if (const std::shared_ptr<CXCastvaleDeviceDelegate> delegate = self->_delegate.lock())
                block(*delegate);
        });
    });
}

void CXCastvaleDevice::_dispatchAsyncDeviceCommand(
    std::function<void(CXCastvaleDevice &, const std::shared_ptr<CXDeviceChannel> &)> block)
{
    // Reads _deviceChannel, so this is to be called on the device queue. The block gets the
    // channel that was open at this moment, not a later one.
    const std::shared_ptr<CXDeviceChannel> channel = _deviceChannel;
    std::weak_ptr<CXCastvaleDevice> weak = weak_from_this();
    std::weak_ptr<CXDeviceChannel> weakChannel = channel;
    _commandQueue->async([weak, weakChannel, block = std::move(block)] {
        const std::shared_ptr<CXCastvaleDevice> self = weak.lock();
        const std::shared_ptr<CXDeviceChannel> channel = weakChannel.lock();
        if (!self || !channel)
            return;
        {
            // The command queue must not read _deviceChannel, which belongs to the device queue,
            // so it compares with the copy kept under this lock. The lock is released before the
            // block runs, since the block may wait long for a reply. The channel can therefore
            // close meanwhile, which is why results are checked again in _dispatchDeviceQueue.
            std::lock_guard lock(self->_channelLock);
            if (self->_currentChannel.lock() != channel)
                return;
        }
        block(*self, channel);
    });
}

void CXCastvaleDevice::_dispatchDeviceQueue(const std::shared_ptr<CXDeviceChannel> &channel,
                                            std::function<void(CXCastvaleDevice &)> block)
{
    // Asynchronous: the queue may be waiting for something that waits for the command queue.
    std::weak_ptr<CXCastvaleDevice> weak = weak_from_this();
    std::weak_ptr<CXDeviceChannel> weakChannel = channel;
    dispatch_async_recursive(*_queue, [weak, weakChannel, block = std::move(block)] {
        const std::shared_ptr<CXCastvaleDevice> self = weak.lock();
        // A result that arrives after the channel was closed or replaced is dropped here, so the
        // blocks may use the session's members without asking which session they belong to.
        if (!self || !self->_deviceChannel || self->_deviceChannel != weakChannel.lock())
            return;
        block(*self);
    });
}

void CXCastvaleDevice::postNotification(const QString &name, const QVariantMap &extra)
{
    std::weak_ptr<CXCastvaleDevice> weak = weak_from_this();
    DispatchQueue::main().async([weak, name, extra] {
        // self keeps the device alive while the observers run. The user info holds only a raw
        // pointer, so an observer that wants the device for longer needs its own reference.
        if (const std::shared_ptr<CXCastvaleDevice> self = weak.lock()) {
            QVariantMap userInfo = extra;
            userInfo.insert(QStringLiteral("device"), QVariant::fromValue<void *>(self.get()));
            NotificationCenter::defaultCenter().postNotification(name, self.get(), userInfo);
        }
    });
}

// ---- Opening ----

void CXCastvaleDevice::openConnection()
{
    dispatch_sync_recursive(*_queue, [this] {
        // Opening again while a channel exists, even one still connecting, does nothing.
        if (_deviceChannel)
            return;
        _deviceChannel = CXDeviceChannel::initWithQueue(_queue);
        {
            // Set before connecting, because the commands queued once the channel connects are
            // dropped unless they find it here.
            std::lock_guard lock(_channelLock);
            _currentChannel = _deviceChannel;
        }
        _deviceChannel->setDelegate(std::static_pointer_cast<CXDeviceChannelDelegate>(shared_from_this()));
        _deviceChannel->connectToService(_service);
    });
}

void CXCastvaleDevice::deviceChannelDidConnect(CXDeviceChannel *channel)
{
    // A late call from an earlier channel must not set up buses on the present one.
    if (!_deviceChannel || channel != _deviceChannel.get())
        return;
    _deviceChannel->addMessageBus(CXHeartBeatMessageBus::init());
    _defaultMB = CXDefaultMessageBus::init();
    std::weak_ptr<CXCastvaleDevice> weak = weak_from_this();
    // The device owns the bus and the bus owns this notifier, so a strong reference here would
    // keep both alive for good.
    _defaultMB->setStatusNotifier([weak](const QVariantMap &status) {
        if (const std::shared_ptr<CXCastvaleDevice> self = weak.lock())
            self->_deviceStatusChanged(status);
    });
    _deviceChannel->addMessageBus(_defaultMB);
    _defaultMB->connect(CXCastReceiverID);
    const std::shared_ptr<CXDefaultMessageBus> bus = _defaultMB;
    // getStatus waits for an answer, which would hold up the device queue. The connection is
    // announced after it returns, whether or not it recorded an error. The status itself is taken
    // over through the notifier.
    _dispatchAsyncDeviceCommand([bus](CXCastvaleDevice &self, const std::shared_ptr<CXDeviceChannel> &channel) {
        std::optional<Error> error;
        bus->getStatus(&error);
        self._dispatchDeviceQueue(channel, [](CXCastvaleDevice &self) {
            // The raw pointer is good inside the block, because _dispatchAsyncDelegate runs it
            // only while it holds a strong reference to the device.
            self._dispatchAsyncDelegate([device = &self](CXCastvaleDeviceDelegate &delegate) {
                delegate.castvaleDeviceDidOpenConnection(device);
            });
            self.postNotification(CXCastvaleDeviceDidOpenConnectionNotification, {});
        });
    });
}

// ---- Starting ----

void CXCastvaleDevice::startCasting()
{
    dispatch_sync_recursive(*_queue, [this] {
        // _server doubles as the mark of a session under way. A failed start does not clear it,
        // only closing does, so a new attempt after a failure needs the connection closed and
        // opened again.
        if (!_deviceChannel || _server)
            return;
        _server = CXCastvaleServer::initWithQueue(_queue, weak_from_this(), _deviceChannel->connection()->getPeerName());
        // Two channels, to agree with chooseFormat, which takes only stereo, and with the two
        // input pointers processAudio fills.
        _sampler = ausampler_create(2);
        const QString currentApp = stringAtKeyPath(_deviceStatus, "applications[0].appId");
        const std::shared_ptr<CXDefaultMessageBus> bus = _defaultMB;
        // The command queue gets copies, since the notifier may replace _deviceStatus while the
        // launch is waiting.
        const QVariantMap status = _deviceStatus;
        _dispatchAsyncDeviceCommand([bus, currentApp, status](CXCastvaleDevice &self, const std::shared_ptr<CXDeviceChannel> &channel) {
            std::optional<QVariantMap> launched = status;
            std::optional<Error> error;
            const QString appID = CXCastvaleMessageBus::appID();
            // When the application is already running, the known status serves as the launch's
            // result and the session joins it instead of launching it again.
            if (currentApp != appID)
                launched = bus->launch(appID, &error);
            self._dispatchDeviceQueue(channel, [launched, error](CXCastvaleDevice &self) { self._launched(launched, error); });
        });
    });
}

void CXCastvaleDevice::_launched(const std::optional<QVariantMap> &status, const std::optional<Error> &error)
{
    // The launch's own error is passed on if there is one; otherwise a launch error naming the
    // application takes its place, so a stop for this reason always carries an error.
    if (!status) {
        _castvaleDeviceDidStop(error ? error : CXCastError::launchError(CXCastvaleMessageBus::appID()));
        return;
    }
    _deviceStatus = *status;
    const QString appID = CXCastvaleMessageBus::appID();
    const QString transportID = stringAtKeyPath(*status, "applications[0].transportId");
    const QString sessionID = stringAtKeyPath(*status, "applications[0].sessionId");
    // A reply alone does not prove the launch: the first application listed has to be ours and
    // carry both ids. Without the transport id there would be no destination for the messages that
    // follow.
    if (stringAtKeyPath(*status, "applications[0].appId") != appID || transportID.isEmpty() || sessionID.isEmpty()) {
        _castvaleDeviceDidStop(CXCastError::launchError(appID));
        return;
    }
    _transportID = transportID;
    _sessionID = sessionID;
    // The default bus was connected to the receiver itself before; the application is a
    // destination of its own and needs its own connection before the formats are requested.
    _defaultMB->connect(_transportID);
    _castvaleMB = CXCastvaleMessageBus::init();
    // Both buses use the same source id, so the application sees its requests come from the sender
    // that has just connected to it.
    _castvaleMB->setSourceID(_defaultMB->sourceID());
    _castvaleMB->setDestinationID(_transportID);
    _deviceChannel->addMessageBus(_castvaleMB);
    // The command holds its own reference, as closing the channel resets _castvaleMB while the
    // request may still be waiting.
    const std::shared_ptr<CXCastvaleMessageBus> bus = _castvaleMB;
    _dispatchAsyncDeviceCommand([bus](CXCastvaleDevice &self, const std::shared_ptr<CXDeviceChannel> &channel) {
        bool displaySupported = true;
        std::optional<Error> error;
        const std::optional<QVariantList> formats = bus->getSupportedFormats(&displaySupported, &error);
        self._dispatchDeviceQueue(channel, [formats, displaySupported, error](CXCastvaleDevice &self) {
            self._formatsReceived(formats, displaySupported, error);
        });
    });
}

std::optional<QVariantMap> CXCastvaleDevice::chooseFormat(const QVariantList &formats)
{
    for (const QVariant &entry : formats) {
        // The list comes from the receiver, so an entry that is not a map is passed over and not
        // treated as an error.
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap format = entry.toMap();
        // A missing or unusable channel count is an empty optional, which differs from 2.0 and so
        // skips the entry.
        const std::optional<double> channels = propertyListFiniteNumber(format.value(QStringLiteral("channels")));
        if (format.value(QStringLiteral("format")).toString() != QLatin1String("lpcm") || channels != 2.0)
            continue;
        // The rate comes from the network: only what a resampler can serve.
        const std::optional<double> rate = propertyListFiniteNumber(format.value(QStringLiteral("rate")));
        // The first stereo lpcm entry decides: a rate of 48000 is accepted, while 384000 gives no
        // format at all and the entries after it are not tried.
        if (!rate || *rate < 8000 || *rate > 192000)
            return std::nullopt;
        return format;
    }
    return std::nullopt;
}

double CXCastvaleDevice::predelay(const QString &model, double secondsSinceStop)
{
    if (model != QLatin1String("Chromecast Ultra"))
        return 0;
    // Stopped 2 seconds ago leaves 6 - 2 = 4 seconds to wait; after 6 seconds or more there is
    // nothing left.
    return secondsSinceStop < kUltraPredelay ? kUltraPredelay - secondsSinceStop : 0;
}

void CXCastvaleDevice::_formatsReceived(const std::optional<QVariantList> &formats, bool displaySupported,
                                        const std::optional<Error> &error)
{
    if (!formats) {
        _castvaleDeviceDidStop(error);
        return;
    }
    const std::optional<QVariantMap> format = chooseFormat(*formats);
    if (!format) {
        _castvaleDeviceDidStop(CXCastError::formatError(QStringLiteral("Supported Format Not Available")));
        return;
    }
    CXLogf("Format: '%s', %sch, %shz%s\n", qUtf8Printable(format->value(QStringLiteral("format")).toString()),
           qUtf8Printable(format->value(QStringLiteral("channels")).toString()),
           qUtf8Printable(format->value(QStringLiteral("rate")).toString()), displaySupported ? " (display supported)" : "");
    _displaySupported = displaySupported;
    // From here processAudio lets buffers through to the clock, although none is sent before the
    // receiver has opened its stream.
    _deviceFormat = format;
    _rate = format->value(QStringLiteral("rate")).toFloat();
    const QString model = _service->model();
    const double stopTime = getStopTime();
    // With no recorded stop, 1e9 seconds stand in for the time since, which is far beyond the
    // limit and gives a delay of 0.
    const double delay = predelay(model, stopTime > 0 ? au_now() - stopTime : 1e9);
    // The local end of the channel's own socket is an address of this machine on the route to the
    // device, so it is one the receiver can connect back to, also on a machine with several
    // network interfaces.
    const QString local = CXAddressString::initWithSocketAddress(_deviceChannel->connection()->getSockName(), false);
    const QString url = QStringLiteral("ws://%1:%2%3").arg(local).arg(_server->port()).arg(_server->path());
    const std::shared_ptr<CXCastvaleMessageBus> bus = _castvaleMB;
    const QVariantMap attrs{{QStringLiteral("model"), model}, {QStringLiteral("predelay"), delay}};
    const QVariantMap chosen = *format;
    _dispatchAsyncDeviceCommand([bus, chosen, url, attrs, displaySupported, delay](CXCastvaleDevice &self,
                                                                                    const std::shared_ptr<CXDeviceChannel> &channel) {
        std::optional<Error> error;
        const bool connected = bus->connectWithFormat(chosen, url, attrs, &error);
        self._dispatchDeviceQueue(channel, [connected, error, displaySupported, delay](CXCastvaleDevice &self) {
            if (!connected) {
                self._castvaleDeviceDidStop(error);
                return;
            }
            // Casting counts as started once the receiver has accepted the request, which is
            // before its stream arrives; the timer on the next line catches a stream that never
            // comes.
            self._castvaleDeviceDidStart(displaySupported);
            // The receiver was told to hold back for the pre-delay, so that time is added: with a
            // delay of 4 seconds the limit is streamConnectTimeout + 4.
            self._expectStreamWithin(streamConnectTimeout + delay);
        });
    });
}

void CXCastvaleDevice::_expectStreamWithin(double seconds)
{
    const std::shared_ptr<CXCastvaleServer> server = _server;
    std::weak_ptr<CXCastvaleDevice> weak = weak_from_this();
    // Weak references identify the session without prolonging it: a server that has been released
    // cannot be locked and so never equals the present one.
    std::weak_ptr<CXDeviceChannel> weakChannel = _deviceChannel;
    std::weak_ptr<CXCastvaleServer> weakServer = server;
    _queue->after(seconds, [weak, weakChannel, weakServer, seconds] {
        const std::shared_ptr<CXCastvaleDevice> self = weak.lock();
        // A session closed or started afresh meanwhile is not this one.
        if (!self || !self->_deviceChannel || self->_deviceChannel != weakChannel.lock() || !self->_server
            || self->_server != weakServer.lock() || self->_server->connected())
            return;
        CXLogf("The receiver application did not open its stream within %.1f s\n", seconds);
        self->_castvaleDeviceDidStop(
            CXCastError::connectionError(QStringLiteral("The receiver application never opened its stream (timed out)")));
    });
}

void CXCastvaleDevice::_castvaleDeviceDidStart(bool displaySupported)
{
    _dispatchAsyncDelegate([device = this, displaySupported](CXCastvaleDeviceDelegate &delegate) {
        delegate.castvaleDeviceDidStartCasting(device, displaySupported);
    });
    postNotification(CXCastvaleDeviceDidStartCastingNotification, {{QStringLiteral("displaySupported"), displaySupported}});
}

void CXCastvaleDevice::_castvaleDeviceDidStop(const std::optional<Error> &error)
{
    _castvaleDeviceDidEnd(error, false);
}

// A stop or a close: both are remembered for the next session's pre-delay.
void CXCastvaleDevice::_castvaleDeviceDidEnd(const std::optional<Error> &error, bool closed)
{
    // Failed starts and closes count as well, so a close that follows a stop moves the time
    // forward and the pre-delay is measured from the later of the two.
    setStopTime(au_now());
    _dispatchAsyncDelegate([device = this, error, closed](CXCastvaleDeviceDelegate &delegate) {
        if (closed)
            delegate.castvaleDeviceDidCloseConnection(device, error);
        else
            delegate.castvaleDeviceDidStopCasting(device, error);
    });
    // The error key is left out when there is no error, so observers tell a normal end by its
    // absence.
    QVariantMap extra;
    if (error)
        extra.insert(QStringLiteral("error"), QVariant::fromValue(*error));
    postNotification(closed ? CXCastvaleDeviceDidCloseConnectionNotification : CXCastvaleDeviceDidStopCastingNotification, extra);
}

// ---- Audio ----

void CXCastvaleDevice::processAudio(LMAudioBuffer &buffer, int64_t sampleTime)
{
    // The graph hands over a capture's buffers as it renders them, in bursts when the capture
    // delivers in bursts: by the hand-over the buffer's last frame was captured. The stamp is
    // taken here, not once the session's queue gets to the buffer, so that the queue thread's
    // own wake-up delay (not a real-time thread) does not move it.
    const uint64_t now = au_abstime();
    dispatch_sync_recursive(*_queue, [&] {
        // Without an agreed format no session needs the clock, so it starts with the first buffer
        // after the format is chosen.
        if (!_deviceFormat)
            return;
        // The clock goes through the least delayed of these stamps: a buffer that shows it late
        // moves it earlier, and a capture whose clock runs slower than ours (or that lost frames)
        // moves it later, gradually, so the stream keeps time with the other speakers however
        // long it runs.
        const int64_t end = sampleTime + buffer.frames();
        // Closing destroys the clock, so each session anchors afresh: the end of its first buffer
        // is tied to that buffer's stamp, and the follower forgets the earlier stamps.
        if (!_clock) {
            _clock = auclock_create(now, end, buffer.rate());
            _captureFollower.reset();
        }
        const uint64_t mapped = auclock_sampletime_to_abstime(_clock, end);
        // Seconds by which the buffer came later than the clock expected: a stamp of 10.003 s
        // against a mapped 10.000 s gives 0.003, an early one gives a negative value. Both times
        // become doubles before the subtraction, because the difference of two unsigned numbers
        // would wrap below zero.
        const double excess = (double(au_abstime_to_nanoseconds(now)) - double(au_abstime_to_nanoseconds(mapped))) * 1e-9;
        const auto decision = _captureFollower.observe(excess, double(buffer.frames()) / buffer.rate());
        switch (decision.move) {
        case CaptureStampFollower::Move::Restart:
        case CaptureStampFollower::Move::ToStamp:
            // Both moves tie the buffer's end to its own stamp and drop the earlier mapping.
            auclock_set_anchor(_clock, now, end);
            break;
        case CaptureStampFollower::Move::Later:
            // Moves the anchor from where the clock had it, not to the stamp: a step of 0.0005 s
            // adds 500000 ns to the mapped time, so one late buffer cannot pull the stream along
            // by its whole delay.
            auclock_set_anchor(_clock, mapped + au_nanoseconds_to_abstime(uint64_t(decision.by * 1e9)), end);
            break;
        case CaptureStampFollower::Move::None:
            break;
        }
        // Checked only after the clock was updated, so the clock has already followed the stamps
        // for a while when the first buffer is sent.
        if (!_server || !_server->connected())
            return;
        LMAudioBuffer *out = &buffer;
        std::shared_ptr<LMAudioBuffer> resampled;
        const double deviceRate = _rate.load();
        uint64_t resamplerDelay = 0;
        if (buffer.rate() != deviceRate && _sampler) {
            // The sampler is asked for the frame count first, because the output memory has to fit
            // what the write produces: 480 frames from 48000 to 44100 Hz come to about 441.
            const uint32_t frames = ausampler_write_frames_out(_sampler, buffer.frames(), buffer.rate(), deviceRate);
            float **memory = LMAudioBuffer::allocateMemoryForChannels(2, frames);
            // A mono buffer feeds both outputs from its one channel; channels after the second are
            // not used.
            const float *in[2] = {buffer.channel(0), buffer.channel(buffer.channels() > 1 ? 1 : 0)};
            ausampler_write_noninterleaved(_sampler, in, buffer.frames(), memory);
            resampled = LMAudioBuffer::bufferWithDeinterleavedFloats(memory, 2, frames, deviceRate, true);
            out = resampled.get();
            // What comes out now went in the resampler's delay earlier.
            resamplerDelay = au_nanoseconds_to_abstime(uint64_t(ausampler_delay(_sampler) / deviceRate * 1e9));
        }
        // The stamp belongs to the buffer's first frame, while the anchors above used its end. The
        // resampler's delay is taken off because the samples that come out are older: 24 frames at
        // 48000 Hz put the stamp 0.5 ms earlier.
        const uint64_t hostTime = auclock_sampletime_to_abstime(_clock, sampleTime) - resamplerDelay;
        // A result of 0 means there is no receiver time for this buffer, which is then dropped and
        // not kept for later.
        const uint64_t receiverTime = _server->receiverSampleTime(hostTime);
        if (receiverTime != 0)
            _server->sendAudio(*out, receiverTime);
    });
}

// ---- Control values ----

QByteArray CXCastvaleDevice::squarePNG(const QVariant &value, int dimension)
{
    // A value that cannot be read as an image becomes a null QImage; the callers leave the picture
    // out of the packet when the PNG data is empty.
    const QImage image = value.canConvert<QImage>() ? value.value<QImage>() : QImage();
    return ks_PNGDataWithoutProfile(ks_squareBitmapWithDimension(image, dimension, 1.0));
}

void CXCastvaleDevice::setBadge(const QVariantMap &badge)
{
    // A receiver without a display gets no badge, and the image is not even scaled.
    if (!_displaySupported)
        return;
    QVariantMap packet;
    // The image is scaled and encoded before the device queue is entered, since processAudio waits
    // on that queue and would be held up by the work.
    const QByteArray icon = squarePNG(badge.value(CXCastvaleBadgeIcon), 32);
    if (!icon.isEmpty())
        packet.insert(QStringLiteral("icon"), QStringLiteral("image/png"));
    const QVariant label = badge.value(CXCastvaleBadgeLabel);
    if (label.typeId() == QMetaType::QString)
        packet.insert(QStringLiteral("label"), label);
    // The packet describes the picture and the PNG bytes travel beside it. With no server the
    // badge is dropped and not kept for a later session.
    dispatch_sync_recursive(*_queue, [&] {
        if (_server)
            _server->sendBadge(packet, icon);
    });
}

void CXCastvaleDevice::setMetadata(const QVariantMap &metadata)
{
    if (!_displaySupported)
        return;
    QVariantMap packet;
    // Prepared outside the device queue for the same reason as the badge's icon, and more so at
    // 512 pixels a side.
    const QByteArray artwork = squarePNG(metadata.value(CXCastvaleMetadataArtwork), 512);
    if (!artwork.isEmpty())
        packet.insert(QStringLiteral("artwork"), QStringLiteral("image/png"));
    for (const QString &key : {CXCastvaleMetadataTitle, CXCastvaleMetadataArtist, CXCastvaleMetadataAlbum}) {
        const QVariant value = metadata.value(key);
        // Only strings are passed on; a missing title, artist or album leaves its key out and does
        // not send an empty text.
        if (value.typeId() == QMetaType::QString)
            packet.insert(key, value);
    }
    dispatch_sync_recursive(*_queue, [&] {
        if (_server)
            _server->sendMetadata(packet, artwork);
    });
}

void CXCastvaleDevice::setVolumeLevel(float level)
{
    // NaN is caught first because std::clamp would let it through: NaN becomes full volume, 1.5
    // becomes 1.0 and -0.2 becomes 0.0.
    const float clamped = std::isnan(level) ? 1.0f : std::clamp(level, 0.0f, 1.0f);
    dispatch_sync_recursive(*_queue, [&] {
        if (_server)
            _server->sendVolumeLevel(clamped);
    });
}

void CXCastvaleDevice::setVolumeMuted(bool muted)
{
    dispatch_sync_recursive(*_queue, [&] {
        // The device keeps no copy of the mute, volume or offset, so a value set before
        // startCasting has made the server has to be set again afterwards.
        if (_server)
            _server->sendVolumeMuted(muted);
    });
}

void CXCastvaleDevice::setLatencyOffset(float offset)
{
    // Here NaN becomes no offset at all, and a value of 2.5 is cut to 1.0.
    const float clamped = std::isnan(offset) ? 0.0f : std::clamp(offset, -1.0f, 1.0f);
    dispatch_sync_recursive(*_queue, [&] {
        if (_server)
            _server->sendLatencyOffset(clamped);
    });
}

// ---- Receiver status ----

void CXCastvaleDevice::_deviceStatusChanged(const QVariantMap &status)
{
    // The old texts are copied out before anything else, as _deviceStatus is replaced at the end.
    const QString oldName = stringAtKeyPath(_deviceStatus, "applications[0].displayName");
    const QString newName = stringAtKeyPath(status, "applications[0].displayName");
    const QString oldText = stringAtKeyPath(_deviceStatus, "applications[0].statusText");
    const QString newText = stringAtKeyPath(status, "applications[0].statusText");
    // A change from one application to another logs a stop and a start; one that merely vanishes
    // logs the stop alone. The branch below covers a start from nothing.
    if (!oldName.isEmpty() && newName != oldName) {
        CXLogf("%s--> Stopped: %s%s\n", green(), qUtf8Printable(oldName), reset());
        // The id is looked up in the old status, since the new one no longer lists the
        // application. If it was ours, someone ended it or started another in its place, and the
        // channel is closed with an abort error so that the delegate learns why.
        if (stringAtKeyPath(_deviceStatus, "applications[0].appId") == CXCastvaleMessageBus::appID() && _deviceChannel)
            _deviceChannel->connection()->closeWithError(CXCastError::connectionUserAbortError(QStringLiteral("User Abort")));
        if (!newName.isEmpty())
            CXLogf("%s--> Started: %s%s\n", green(), qUtf8Printable(newName), reset());
    } else if (oldName.isEmpty() && !newName.isEmpty()) {
        CXLogf("%s--> Started: %s%s\n", green(), qUtf8Printable(newName), reset());
    }
    // The receiver may repeat its status with the same text, which is logged only when it changes.
    if (!newText.isEmpty() && newText != oldText)
        CXLogf("%s--> Status: %s%s\n", green(), qUtf8Printable(newText), reset());
    _deviceStatus = status;
}

// ---- Closing ----

void CXCastvaleDevice::closeConnection()
{
    dispatch_sync_recursive(*_queue, [this] {
        // Only asks the connection to close; the session is cleared in deviceChannel(), which
        // serves a close from either end.
        if (_deviceChannel)
            _deviceChannel->connection()->closeWithError(std::nullopt);
    });
}

void CXCastvaleDevice::deviceChannel(CXDeviceChannel *channel, const std::optional<Error> &didClose)
{
    // A late report from a channel already replaced must not clear the present session.
    if (!_deviceChannel || channel != _deviceChannel.get())
        return;
    _deviceChannel->setDelegate({});
    if (_clock)
        auclock_destroy(_clock);
    // Null tells processAudio to create a new clock; the sampler is made again by startCasting.
    _clock = nullptr;
    if (_sampler)
        ausampler_destroy(_sampler);
    _sampler = nullptr;
    _server.reset();
    // Back to true, the value assumed until a receiver's format reply says otherwise.
    _displaySupported = true;
    _deviceFormat.reset();
    _castvaleMB.reset();
    _sessionID.clear();
    _transportID.clear();
    _defaultMB.reset();
    _deviceStatus.clear();
    {
        // From here commands still queued for this channel find no match and are dropped.
        std::lock_guard lock(_channelLock);
        _currentChannel.reset();
    }
    // The channel is telling us from inside itself: let it go once it has returned.
    _queue->async([channel = std::move(_deviceChannel)] {});
    // Reported last, with the session cleared and _deviceChannel emptied by the move, so a
    // delegate that calls openConnection in response gets a new channel.
    _castvaleDeviceDidClose(didClose);
}

void CXCastvaleDevice::_castvaleDeviceDidClose(const std::optional<Error> &error)
{
    _castvaleDeviceDidEnd(error, true);
}
