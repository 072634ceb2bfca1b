// The client's duties towards the application: the accent colour for the hosts, and a host's
// window in front counting as the application's own.

#include "Client/ZedarezeClient.h"

#include "Client/ZedarezeClientViewController.h"
#include "Hosting/KSAUTypedProxy.h"
#include "Hosting/KSAUXPCProtocols.h"

#include <QColorSpace>
#include <QColorTransform>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QThread>

#include <algorithm>

namespace {

// Keeps the hosts' accent colour in step with the application's and lets a host's window count as
// application activity. An appearance notification passes from the observer through
// hostAppThemeChanged to sendAccentColor, which works the colour out once and offers it to each
// connection. Activity takes a separate path: a frontmost-application change sets an atomic flag,
// which isActive combines with Qt's own application state. The connection table and the stored
// observer are guarded by the client's lock; the flag is read and written without it.
bool onMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Limits each component, alpha included, to the 0 to 1 range: 1.02 becomes 1 and -0.1 becomes 0.
QColor clampedRgb(const QColor &color)
{
    const auto unit = [](float value) { return std::clamp(value, 0.0f, 1.0f); };
    return QColor::fromRgbF(unit(color.redF()), unit(color.greenF()), unit(color.blueF()), unit(color.alphaF()));
}

} // namespace

// Needs a client already owned by a shared_ptr, because weak_from_this yields an empty pointer
// during construction. The callback holds the client weakly, since the client owns the observer
// and a strong reference would keep both alive for good.
void ZedarezeClient::setUpObservers()
{
    // The theme centre posts the application's appearance changes once it exists.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        FNAppThemeCenter::sharedCenter();
    auto observer = std::make_unique<NotificationObserver>();
    observer->observe(FNApplicationAppearanceDidChangeNotification, nullptr,
                      [weak = weak_from_this()](const Notification &) {
                          if (const std::shared_ptr<ZedarezeClient> client = weak.lock())
                              client->hostAppThemeChanged();
                      });
    std::lock_guard guard(lock);
    cancellable = std::move(observer);
}

bool ZedarezeClient::remoteHostIsActive() const
{
    return m_remoteHostIsActive.load();
}

void ZedarezeClient::setRemoteHostIsActive(bool active)
{
    // Stored before the notification goes out, so a listener called directly from here already
    // sees the new state. Each call with true posts, even when the flag was true before.
    m_remoteHostIsActive.store(active);
    if (!active)
        return;
    const auto post = [] {
        NotificationCenter::defaultCenter().postNotification(KSAUApplicationDidBecomeActiveNotification,
                                                             QCoreApplication::instance());
    };
    if (onMainThread())
        post();
    else
        DispatchQueue::main().async(post);
}

void ZedarezeClient::frontmostApplicationDidChange(const std::optional<QString> &bundleIdentifier)
{
    // A missing identifier counts as no host and clears the flag.
    setRemoteHostIsActive(bundleIdentifier && ZedarezeClientViewController::isHostApplication(*bundleIdentifier));
}

QColor ZedarezeClient::hostAccentColor()
{
    // The palette needs a QGuiApplication; without one the colour is plain blue.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QColor(Qt::blue);
    const QPalette palette = QGuiApplication::palette();
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    // The Accent role exists from Qt 6.6 on; earlier versions use the highlight colour in its
    // place.
    const QColor accent = palette.color(QPalette::Active, QPalette::Accent);
#else
    const QColor accent = palette.color(QPalette::Active, QPalette::Highlight);
#endif
    if (!accent.isValid())
        return QColor(Qt::blue);
    const QColor converted = displayP3Color(accent);
    return converted.isValid() ? converted : clampedRgb(accent.toRgb());
}

QColor ZedarezeClient::displayP3Color(const QColor &color)
{
    if (!color.isValid())
        return {};
    // Palette colours are sRGB; the hosts take the colour in Display P3.
    static const QColorTransform toDisplayP3 =
        QColorSpace(QColorSpace::SRgb).transformationToColorSpace(QColorSpace(QColorSpace::DisplayP3));
    // toRgb brings other colour models, such as HSV, to RGB first. The result holds Display P3
    // numbers, but QColor does not record that, so passing it through here again would shift it a
    // second time.
    const QColor converted = toDisplayP3.map(color.toRgb());
    return converted.isValid() ? clampedRgb(converted) : QColor();
}

void ZedarezeClient::hostAppThemeChanged()
{
    QList<std::shared_ptr<XPCConnection>> connections;
    {
        std::lock_guard guard(lock);
        // Copying the list keeps the connections alive and lets the sending run without the lock.
        connections = hostConnections.values();
    }
    sendAccentColor(connections);
}

void ZedarezeClient::sendAccentColor(const QList<std::shared_ptr<XPCConnection>> &connections)
{
    const QColor color = hostAccentColor();
    for (const std::shared_ptr<XPCConnection> &connection : connections) {
        // A connection that gives no proxy is skipped, and the remaining ones still get the
        // colour.
        if (const std::optional<XPCRemoteObjectProxy> proxy = KSAU_TYPED_PROXY(connection, *ZedarezeHostXPCInterface(), false))
            proxy->invoke(QStringLiteral("hostAppThemeChangedWithAccentColor:"),
                          {XPCObjectValue(std::make_shared<KSAUColorValue>(color))});
    }
}

bool ZedarezeClient::isActive()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && QGuiApplication::applicationState() == Qt::ApplicationActive)
        return true;
    // Asking for the activity state must not create a client, so without one the answer is false.
    // Inside the audio daemon the host flag is ignored.
    const std::shared_ptr<ZedarezeClient> client = sharedIfMade();
    return client && !client->isInsideAudioDaemon() && client->remoteHostIsActive();
}
