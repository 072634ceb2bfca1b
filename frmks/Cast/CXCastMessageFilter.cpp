/*
 * Matches incoming messages to a pending request and hands the outcome to a thread blocked in
 * wait. process looks first for a failure reply to the kept request, then asks the block; both
 * ways store the error or the data before wakeup, so the waiter finds it complete. The lock guards
 * the data, the error and the flag, but not the request or the block, which have to be in place
 * before other threads use the filter. Nothing here lowers the flag again, so a filter once woken
 * stays woken.
 */
#include "Cast/CXCastMessageFilter.h"

#include "Cast/CXCastError.h"
#include "Cast/CXKeyPath.h"

#include <chrono>

namespace {

bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Long: case QMetaType::ULong: case QMetaType::Double: case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

QString text(const QVariant &value)
{
    return value.isValid() ? value.toString() : QString();
}

} // namespace

std::shared_ptr<CXCastMessageFilter> CXCastMessageFilter::init()
{
    return std::shared_ptr<CXCastMessageFilter>(new CXCastMessageFilter);
}

std::shared_ptr<CXCastMessageFilter> CXCastMessageFilter::initWithRequest(const std::shared_ptr<CXCastMessage> &request)
{
    std::shared_ptr<CXCastMessageFilter> filter = init();
    filter->_request = request;
    return filter;
}

std::shared_ptr<CXCastMessageFilter> CXCastMessageFilter::initWithStatusResponse(const std::shared_ptr<CXCastMessage> &request)
{
    std::shared_ptr<CXCastMessageFilter> filter = initWithRequest(request);
    // The filter comes in as a parameter; capturing its shared pointer in its own block would keep
    // it alive forever.
    filter->_filter = [](CXCastMessageFilter &self, const CXCastMessage &message) -> QVariant {
        const QVariantMap reply = message.payloadJSON();
        const QVariantMap sent = self.request()->payloadJSON();
        if (!sameRequestID(ks_objectForKeyPath(reply, QStringLiteral("requestId"), QString()),
                           ks_objectForKeyPath(sent, QStringLiteral("requestId"))))
            return {};
        if (text(ks_objectForKeyPath(reply, QStringLiteral("type"))) == QLatin1String("RECEIVER_STATUS"))
            return ks_objectForKeyPath(reply, QStringLiteral("status"), QVariantMap());
        // The id matched but the type did not: the error ends the wait although the block returns
        // no result, because process checks for it afterwards.
        self.setError(CXCastError::protocolError(
            QStringLiteral("%1 (invalid response type)").arg(text(ks_objectForKeyPath(sent, QStringLiteral("type"))))));
        return {};
    };
    return filter;
}

CXCastMessageFilter::~CXCastMessageFilter() = default;

bool CXCastMessageFilter::sameRequestID(const QVariant &a, const QVariant &b)
{
    // A missing id matches nothing, not even another missing id.
    if (!a.isValid() || !b.isValid())
        return false;
    // Compared as doubles, so an integer 7 matches a decoded 7.0; a number and the string "7"
    // differ.
    if (isNumber(a) && isNumber(b))
        return a.toDouble() == b.toDouble();
    if (isNumber(a) != isNumber(b))
        return false;
    return a.toString() == b.toString();
}

bool CXCastMessageFilter::process(const CXCastMessage &message)
{
    if (_request) {
        const QVariantMap sent = _request->payloadJSON();
        const QVariant requestID = ks_objectForKeyPath(sent, QStringLiteral("requestId"));
        const QVariantMap reply = message.payloadJSON();
        if (requestID.isValid() && sameRequestID(ks_objectForKeyPath(reply, QStringLiteral("requestId"), QString()), requestID)) {
            const QString type = text(ks_objectForKeyPath(reply, QStringLiteral("type")));
            const QString description = QStringLiteral("%1 (%2)").arg(text(ks_objectForKeyPath(sent, QStringLiteral("type"))),
                                                                      text(ks_objectForKeyPath(reply, QStringLiteral("reason"))));
            std::optional<Error> error;
            if (type == QLatin1String("INVALID_REQUEST"))
                error = CXCastError::invalidRequestError(description);
            else if (type == QLatin1String("LAUNCH_ERROR"))
                error = CXCastError::launchError(description);
            if (error) {
                // setError and wakeup each take the lock, which is not recursive, so process must
                // not hold it here.
                setError(error);
                wakeup();
                return true;
            }
        }
    }
    if (_filter) {
        const QVariant result = _filter(*this, message);
        if (result.isValid()) {
            setData(result);
            wakeup();
            return true;
        }
        if (this->error()) {
            wakeup();
            return true;
        }
    }
    return false;
}

QVariant CXCastMessageFilter::wait(std::optional<Error> *error)
{
    std::unique_lock lock(_lock);
    // The flag covers a wakeup that came before the wait as well as a spurious one.
    _signal.wait(lock, [this] { return _signalled; });
    if (_error) {
        if (error)
            *error = _error;
        return {};
    }
    return _data;
}

QVariant CXCastMessageFilter::wait(std::optional<Error> *error, double seconds, bool *timedOut)
{
    std::unique_lock lock(_lock);
    const bool woken = _signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _signalled; });
    if (timedOut)
        *timedOut = !woken;
    // On a timeout *error is left untouched; *timedOut alone tells this from a wait that ended.
    if (!woken)
        return {};
    if (_error) {
        if (error)
            *error = _error;
        return {};
    }
    return _data;
}

void CXCastMessageFilter::wakeup()
{
    {
        // Raised under the lock, so that a waiter between testing the flag and falling asleep
        // cannot miss the notification.
        std::lock_guard lock(_lock);
        _signalled = true;
    }
    _signal.notify_all();
}

QVariant CXCastMessageFilter::data() const
{
    std::lock_guard lock(_lock);
    return _data;
}

void CXCastMessageFilter::setData(const QVariant &data)
{
    std::lock_guard lock(_lock);
    _data = data;
}

std::optional<Error> CXCastMessageFilter::error() const
{
    std::lock_guard lock(_lock);
    return _error;
}

void CXCastMessageFilter::setError(const std::optional<Error> &error)
{
    std::lock_guard lock(_lock);
    _error = error;
}
