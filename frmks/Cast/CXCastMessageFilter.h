#pragma once
/// A waiting reply: a bus offers every incoming message to its filters; the one that matches
/// records a result (or an error) and wakes the thread blocked in `wait`.

#include "Cast/CXCastMessage.h"

#include "foundation/Error.h"

#include <QVariant>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CXCastMessageFilter : public std::enable_shared_from_this<CXCastMessageFilter>
{
public:
    /// Gives a result for a message it takes, or an invalid QVariant; may record an error instead.
    using Block = std::function<QVariant(CXCastMessageFilter &filter, const CXCastMessage &message)>;

    /// A one-shot filter without a request or a block.
    static std::shared_ptr<CXCastMessageFilter> init();
    /// Keeps the request: a reply with its "requestId" and the type "INVALID_REQUEST" or
    /// "LAUNCH_ERROR" ends the wait with that error.
    static std::shared_ptr<CXCastMessageFilter> initWithRequest(const std::shared_ptr<CXCastMessage> &request);
    /// The same, taking the reply "RECEIVER_STATUS" with the request's id: its "status".
    static std::shared_ptr<CXCastMessageFilter> initWithStatusResponse(const std::shared_ptr<CXCastMessage> &request);
    ~CXCastMessageFilter();

    /// Offers a message; answers whether the filter took it (and woke its waiter).
    bool process(const CXCastMessage &message);

    /// Blocks until woken; then the result, or none with `*error` set when an error was recorded.
    QVariant wait(std::optional<Error> *error);
    /// The same, giving up after `seconds`: then none, `*timedOut` set and no error.
    QVariant wait(std::optional<Error> *error, double seconds, bool *timedOut);
    void wakeup();

    QVariant data() const;
    void setData(const QVariant &data);
    std::optional<Error> error() const;
    void setError(const std::optional<Error> &error);
    bool isOneShot() const { return _oneShot; }
    void setOneShot(bool oneShot) { _oneShot = oneShot; }
    const Block &filter() const { return _filter; }
    void setFilter(Block block) { _filter = std::move(block); }
    const std::shared_ptr<CXCastMessage> &request() const { return _request; }

    /// Whether two "requestId" values are the same id (numbers compare by value).
    static bool sameRequestID(const QVariant &a, const QVariant &b);

private:
    CXCastMessageFilter() = default;

    mutable std::mutex _lock;
    std::condition_variable _signal;
    bool _signalled = false;
    std::shared_ptr<CXCastMessage> _request;
    QVariant _data;
    std::optional<Error> _error;
    bool _oneShot = true;
    Block _filter;
};
