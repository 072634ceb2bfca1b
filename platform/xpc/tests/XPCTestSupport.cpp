// Shared pieces of the connection tests.

#include "XPCTestSupport.h"

#include "foundation/HandOff.h"

#include <QMetaObject>

#include <gtest/gtest.h>

// Supplies both sides of a test conversation: the interface says which classes may pass for a
// selector, RecordingObject answers or stores what gets through, and makeTestConnection joins the
// two on a socket. XPCTestPoint is registered with its allowed fields before an interface naming
// it is built. RecordingObject's lists are shared between the thread that delivers calls and the
// one that runs the test, so a mutex guards them. LoopThread runs functions on a second event loop
// and waits for them.
void XPCTestPoint::registerClass()
{
    XPCClassRegistry::registerClass(
        {className,
         {{QStringLiteral("x"), {XPCClassNSNumber}},
          {QStringLiteral("name"), {XPCClassNSString}},
          {QStringLiteral("next"), {className}}},
         [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
             auto point = std::make_shared<XPCTestPoint>();
             point->x = coder.decodeInt64ForKey(QStringLiteral("x"));
             point->name = coder.decodeObjectForKey(QStringLiteral("name")).toString();
             point->next = XPCObjectCast<XPCTestPoint>(coder.decodeObjectForKey(QStringLiteral("next")));
             return point;
         }});
}

// The keys must match those in registerClass, since a field that is not registered is refused on
// decoding. A null next is left out, which ends the chain.
void XPCTestPoint::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeInt64(x, QStringLiteral("x"));
    coder.encodeObject(name, QStringLiteral("name"));
    if (next)
        coder.encodeObject(XPCObjectValue(next), QStringLiteral("next"));
}

std::shared_ptr<XPCInterface> makeTestInterface()
{
    XPCTestPoint::registerClass();
    const XPCClassSet plain{XPCClassNSString, XPCClassNSNumber, XPCClassNSData, XPCClassNSDate,
                            XPCClassNSArray, XPCClassNSDictionary};
    auto interface = std::make_shared<XPCInterface>(QStringLiteral("XPCTestProtocol"));
    // The third argument lists the classes of the reply's values. An empty list, as for
    // "silence:", still means a reply, one without values; leaving the argument out, as for
    // "note:", makes the selector one-way.
    interface->addMethod(QStringLiteral("add:to:"), {{XPCClassNSNumber}, {XPCClassNSNumber}}, QList<XPCClassSet>{{XPCClassNSNumber}});
    interface->addMethod(QStringLiteral("echo:"), {plain}, QList<XPCClassSet>{plain});
    interface->addMethod(QStringLiteral("point:"), {{XPCTestPoint::className}}, QList<XPCClassSet>{{XPCTestPoint::className}});
    interface->addMethod(QStringLiteral("silence:"), {}, QList<XPCClassSet>{});
    interface->addMethod(QStringLiteral("note:"), {{XPCClassNSString, XPCClassNSNumber}});
    interface->addMethod(QStringLiteral("endpoint:"), {{XPCClassListenerEndpoint}});
    return interface;
}

// Arguments are indexed unchecked, relying on the connection to refuse a call with too few or
// wrong ones beforehand.
void RecordingObject::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    if (selector == QLatin1String("add:to:")) {
        reply({arguments.at(0).toLongLong() + arguments.at(1).toLongLong()});
    } else if (selector == QLatin1String("echo:") || selector == QLatin1String("point:")) {
        reply(arguments);
    } else if (selector == QLatin1String("silence:")) {
        std::lock_guard lock(m_mutex);
        // Keeping the block leaves the caller's call open until answerSilenced runs it.
        m_silenced.push_back(std::move(reply));
    } else if (selector == QLatin1String("note:")) {
        std::lock_guard lock(m_mutex);
        m_notes.push_back(arguments.at(0));
    } else if (selector == QLatin1String("endpoint:")) {
        std::lock_guard lock(m_mutex);
        m_endpoints.push_back(arguments.at(0).value<XPCListenerEndpoint>());
    }
}

std::vector<QVariant> RecordingObject::notes() const
{
    std::lock_guard lock(m_mutex);
    return m_notes;
}

std::vector<XPCListenerEndpoint> RecordingObject::endpoints() const
{
    std::lock_guard lock(m_mutex);
    return m_endpoints;
}

void RecordingObject::answerSilenced()
{
    std::vector<XPCReplyBlock> waiting;
    {
        std::lock_guard lock(m_mutex);
        // Takes the blocks out under the lock and runs them after it is released: a reply that led
        // back into invoke would otherwise block on the same mutex. A second call finds nothing
        // left to answer.
        waiting.swap(m_silenced);
    }
    for (auto &reply : waiting)
        reply({});
}

int RecordingObject::silencedCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_silenced.size());
}

XPCListenerEndpoint makeTestEndpoint()
{
    UniqueFd a, b;
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The end in b
    // closes when the function returns.
    EXPECT_TRUE(UnixPacketSocket::makePair(a, b));
    return XPCListenerEndpoint(std::move(a));
}

// The connection is returned before resume, so a test can still set handlers or an expected user
// first.
std::shared_ptr<XPCConnection> makeTestConnection(UniqueFd socket, std::shared_ptr<RecordingObject> object)
{
    auto connection = XPCConnection::connectionWithSocket(std::move(socket));
    const auto interface = makeTestInterface();
    connection->setExportedInterface(interface);
    connection->setRemoteObjectInterface(interface);
    connection->setExportedObject(std::move(object));
    return connection;
}

LoopThread::LoopThread()
{
    m_thread.start();
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
}

LoopThread::~LoopThread()
{
    // The context is deleted on the thread it lives in, and before quit: once the loop has
    // stopped, a blocking call to it would never return.
    run([this] { delete m_context; });
    m_thread.quit();
    m_thread.wait();
}

void LoopThread::run(const std::function<void()> &function)
{
    // Blocks until the function has run, so calling this from the loop thread itself would
    // deadlock.
    QMetaObject::invokeMethod(m_context, foundation::handOff(function), Qt::BlockingQueuedConnection);
}
