#pragma once
// What the connection tests share: a small value class, a protocol that uses it, an exported
// object that records what it is sent, and connections on a thread of their own.

#include "xpc/XPCConnection.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <QThread>

#include <mutex>
#include <vector>

/// A registered class with a number, a string and an optional nested point.
class XPCTestPoint : public XPCObject
{
public:
    qint64 x = 0;
    QString name;
    std::shared_ptr<const XPCTestPoint> next;

    static inline const QString className = QStringLiteral("XPCTestPoint");
    static void registerClass();
    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
};

/// "add:to:" (two numbers, reply the sum), "echo:" (plain values back), "point:" (a point back),
/// "silence:" (a call answered only when the test says so), "note:" (one-way, recorded),
/// "endpoint:" (one-way with a listener endpoint), "wait:" (one-way the test has not declared
/// on the receiving side in some tests).
std::shared_ptr<XPCInterface> makeTestInterface();

class RecordingObject : public XPCExportedObject
{
public:
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;

    std::vector<QVariant> notes() const;
    std::vector<XPCListenerEndpoint> endpoints() const;
    /// Answers the calls of "silence:" that are waiting, with no values.
    void answerSilenced();
    int silencedCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<QVariant> m_notes;
    std::vector<XPCListenerEndpoint> m_endpoints;
    std::vector<XPCReplyBlock> m_silenced;
};

/// A listener endpoint on one end of a fresh socket pair whose other end is already closed.
XPCListenerEndpoint makeTestEndpoint();

/// A connection set up with the test interface both ways and a recording object.
std::shared_ptr<XPCConnection> makeTestConnection(UniqueFd socket, std::shared_ptr<RecordingObject> object);

/// A thread with an event loop that owns connections made there.
class LoopThread
{
public:
    LoopThread();
    ~LoopThread();
    /// Runs the function on the thread and waits for it.
    void run(const std::function<void()> &function);

private:
    QThread m_thread;
    QObject *m_context = nullptr;
};
