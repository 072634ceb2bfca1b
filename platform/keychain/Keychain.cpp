/*
 * Keeps generic passwords in the desktop's Secret Service and turns libsecret's asynchronous calls
 * into blocking ones with a time limit. An operation first checks its arguments, then holds one
 * BoundedCall and runs its steps through it one after another, passing the result of a finished
 * step to the matching libsecret finish function. That object carries the process-wide lock, the
 * deadline and the cancellation shared by the steps. The lock is not recursive, so findItem takes
 * the caller's BoundedCall instead of making its own. Time-outs are reported as ETIMEDOUT, other
 * failures as OSStatus codes.
 */
#include "keychain/Keychain.h"

#include <libsecret/secret.h>

#include <QDeadlineTimer>

#include <cerrno>
#include <memory>
#include <mutex>

namespace {

// Items are matched by their attributes alone (not by the schema's name), so that items written
// by other tools with the same attributes (secret-tool stores under its own schema) are found.
const SecretSchema *genericPasswordSchema()
{
    static const SecretSchema schema = {
        "com.rizudoza.Keychain.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct HashTableDeleter {
    void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributes(std::initializer_list<std::pair<const char *, QString>> pairs)
{
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    // The table frees its keys and values with g_free, so both are duplicated; the UTF-8 buffer
    // lives only until the end of this statement.
    for (const auto &[key, value] : pairs)
        g_hash_table_insert(table.get(), g_strdup(key), g_strdup(value.toUtf8().constData()));
    return table;
}

struct ValueDeleter {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

Value passwordValue(const QByteArray &password)
{
    // The length is passed along, so a password may contain zero bytes.
    return Value(secret_value_new(password.constData(), password.size(), "text/plain"));
}

struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using Result = std::unique_ptr<GAsyncResult, ObjectDeleter>;
using Item = std::unique_ptr<SecretItem, ObjectDeleter>;

Error statusError(qint64 code, const QString &description)
{
    return Error(NSOSStatusErrorDomain, code, {{NSLocalizedDescriptionKey, description}});
}

Error timeoutError()
{
    return Error::posix(ETIMEDOUT, QStringLiteral("The Secret Service did not answer in time."));
}

// Sorts libsecret's errors into the few kinds reported to callers. The cancelled case has to come
// first, because it belongs to G_IO_ERROR too and would otherwise be reported as a missing
// service. A locked item gets a code of its own, and what is left becomes errSecIO.
Error errorFrom(GError *e)
{
    const QString message = QString::fromUtf8(e->message);
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
        return timeoutError(); // we cancel only when the time is up
    if (e->domain == G_IO_ERROR
        || (e->domain == G_DBUS_ERROR
            && (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER
                || e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_DISCONNECTED
                || e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED
                || e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED)))
        return statusError(errSecNotAvailable, QStringLiteral("No Secret Service is available: %1").arg(message));
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
        return statusError(errSecInteractionNotAllowed, message);
    return statusError(errSecIO, message);
}

Error takeError(GError *&e)
{
    Error error = errorFrom(e);
    g_clear_error(&e);
    return error;
}

// One context for every call of the process, iterated only while a call waits. Signals that
// libsecret's proxies receive between calls are queued there and drained by the next call.
GMainContext *keychainContext()
{
    static GMainContext *context = g_main_context_new();
    return context;
}

std::mutex &keychainMutex()
{
    static std::mutex mutex;
    return mutex;
}

// One keychain operation: its asynchronous steps run on the keychain's own context, all within
// one deadline. When the deadline passes the steps are cancelled; a step that does not even
// finish its cancellation within a second is abandoned (its result, if it ever comes, is dropped).
class BoundedCall
{
public:
    explicit BoundedCall(std::chrono::milliseconds timeout)
        : m_lock(keychainMutex())
        , m_deadline(timeout)
        , m_cancellable(g_cancellable_new())
    {
        // libsecret delivers a callback to the context that was the thread's default when the step
        // started. Without this push the callbacks would go to a context that run() does not
        // iterate, and the steps would time out.
        g_main_context_push_thread_default(keychainContext());
    }

    // Runs while m_lock is still held, as members are destroyed after the body. The context is
    // thus given back before another thread can push it.
    ~BoundedCall()
    {
        g_main_context_pop_thread_default(keychainContext());
        g_object_unref(m_cancellable);
    }

    BoundedCall(const BoundedCall &) = delete;
    BoundedCall &operator=(const BoundedCall &) = delete;

    /// Starts a step with (cancellable, callback, user data) and waits for its result; nullptr
    /// when the time ran out.
    template <class Start>
    Result run(Start start)
    {
        // On the heap, because the callback may still come after run() has given up. Whoever is
        // last frees it: run() after a result, ready() after abandonment.
        auto *pending = new Pending;
        start(m_cancellable, &Pending::ready, pending);
        QDeadlineTimer grace;
        while (!pending->result) {
            // With a timeout of 5000 ms the loop waits up to 5 seconds, cancels, then gives the
            // step one more second to end. This branch stands before the abandoning one so that
            // grace has its second before it is tested. The steps of one operation share the
            // deadline: if the first takes 4900 ms, the next has 100 left.
            if (!g_cancellable_is_cancelled(m_cancellable) && m_deadline.hasExpired()) {
                g_cancellable_cancel(m_cancellable);
                grace.setRemainingTime(1000);
            }
            if (g_cancellable_is_cancelled(m_cancellable) && grace.hasExpired()) {
                // ready() can then run only during a later call, which iterates the same context
                // under the same lock, so the flag needs no synchronisation of its own.
                pending->abandoned = true;
                return nullptr;
            }
            const QDeadlineTimer &next = g_cancellable_is_cancelled(m_cancellable) ? grace : m_deadline;
            waitForEvents(std::max<qint64>(1, next.remainingTime()));
        }
        Result result(pending->result);
        delete pending;
        // A result that arrives after the cancellation is dropped even if the step succeeded, so
        // the caller sees a time-out.
        if (g_cancellable_is_cancelled(m_cancellable))
            return nullptr;
        return result;
    }

private:
    struct Pending {
        GAsyncResult *result = nullptr;
        bool abandoned = false;
        static void ready(GObject *, GAsyncResult *result, gpointer data)
        {
            auto *self = static_cast<Pending *>(data);
            if (self->abandoned) {
                delete self;
                return;
            }
            // GIO drops its own reference after the callback, so one is taken here; run() hands it
            // to a Result that releases it.
            self->result = G_ASYNC_RESULT(g_object_ref(result));
        }
    };

    static void waitForEvents(qint64 ms)
    {
        // The iteration below blocks until some source is ready. This timer makes sure that one
        // is, so the loop in run() gets to look at its deadlines even when the service stays
        // silent.
        GSource *wake = g_timeout_source_new(guint(std::min<qint64>(ms, G_MAXUINT)));
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, keychainContext());
        g_main_context_iteration(keychainContext(), TRUE);
        // If another event ended the wait, the timer is still attached, and such timers would pile
        // up in the shared context.
        g_source_destroy(wake);
        g_source_unref(wake);
    }

    // Declared first so that it is taken before m_deadline starts: time spent waiting for another
    // thread's operation does not count against this one's timeout.
    std::lock_guard<std::mutex> m_lock;
    QDeadlineTimer m_deadline;
    GCancellable *m_cancellable;
};

bool validKey(const QString &service, const QString &account, Error *error)
{
    if (!service.isEmpty() && !account.isEmpty())
        return true;
    if (error)
        *error = statusError(errSecParam, QStringLiteral("An item is named by a service and an account."));
    return false;
}

// The first item with the service and account.
Item findItem(BoundedCall &call, const QString &service, const QString &account, Error *error)
{
    const Attributes query = attributes({{"service", service}, {"account", account}});
    const Result r = call.run([&](GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
        // Without the flag for all matches the search gives back one item at most, and without the
        // unlock flag it leaves a locked item locked.
        secret_service_search(nullptr, genericPasswordSchema(), query.get(), SECRET_SEARCH_NONE, c, cb, d);
    });
    if (!r) {
        *error = timeoutError();
        return nullptr;
    }
    GError *e = nullptr;
    GList *items = secret_service_search_finish(nullptr, r.get(), &e);
    if (e) {
        *error = takeError(e);
        return nullptr;
    }
    if (!items) {
        *error = statusError(errSecItemNotFound, QStringLiteral("The item could not be found."));
        return nullptr;
    }
    // Takes a reference of its own before the list gives up the ones it holds.
    Item first(SECRET_ITEM(g_object_ref(items->data)));
    g_list_free_full(items, g_object_unref);
    return first;
}

} // namespace

Keychain::Keychain(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

std::optional<QByteArray> Keychain::findGenericPassword(const QString &service, const QString &account,
                                                        Error *error) const
{
    // Collects the failure locally because error may be null; on success the caller's error is
    // left untouched.
    Error failure;
    if (!validKey(service, account, &failure)) {
        if (error)
            *error = failure;
        return std::nullopt;
    }
    BoundedCall call(m_timeout);
    const Attributes query = attributes({{"service", service}, {"account", account}});
    const Result r = call.run([&](GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_lookup(nullptr, genericPasswordSchema(), query.get(), c, cb, d);
    });
    if (!r) {
        failure = timeoutError();
    } else {
        GError *e = nullptr;
        const Value value(secret_service_lookup_finish(nullptr, r.get(), &e));
        if (e) {
            failure = takeError(e);
        } else if (!value) {
            failure = statusError(errSecItemNotFound, QStringLiteral("The item could not be found."));
        } else {
            gsize length = 0;
            const gchar *bytes = secret_value_get(value.get(), &length);
            // The bytes belong to value, which is released on return, so they are copied here.
            return QByteArray(bytes, qsizetype(length));
        }
    }
    if (error)
        *error = failure;
    return std::nullopt;
}

ErrorOr Keychain::addGenericPassword(const GenericPasswordAttributes &a, const QString &label,
                                    const QByteArray &password) const
{
    Error failure;
    if (!validKey(a.service, a.account, &failure))
        return failure;
    BoundedCall call(m_timeout);
    const Attributes item = attributes({{"service", a.service}, {"account", a.account}, {"description", a.description}});
    const Value value = passwordValue(password);
    const QByteArray labelBytes = label.toUtf8();
    const Result r = call.run([&](GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
        // libsecret updates an item that already has these same attributes instead of adding a
        // second one.
        secret_service_store(nullptr, genericPasswordSchema(), item.get(), SECRET_COLLECTION_DEFAULT,
                             labelBytes.constData(), value.get(), c, cb, d);
    });
    if (!r)
        return timeoutError();
    GError *e = nullptr;
    if (!secret_service_store_finish(nullptr, r.get(), &e))
        return e ? takeError(e) : statusError(errSecIO, QStringLiteral("The item could not be stored."));
    return std::nullopt;
}

ErrorOr Keychain::modifyGenericPassword(const QString &service, const QString &account,
                                       const GenericPasswordAttributes &a, const QByteArray &password) const
{
    Error failure;
    // The new service and account are checked as well; otherwise an item could get a name that the
    // other methods refuse to look up.
    if (!validKey(service, account, &failure) || !validKey(a.service, a.account, &failure))
        return failure;
    BoundedCall call(m_timeout);
    const Item item = findItem(call, service, account, &failure);
    if (!item)
        return failure;

    const Value value = passwordValue(password);
    Result r = call.run([&](GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
        secret_item_set_secret(item.get(), value.get(), c, cb, d);
    });
    if (!r)
        return timeoutError();
    GError *e = nullptr;
    if (!secret_item_set_secret_finish(item.get(), r.get(), &e))
        return e ? takeError(e) : statusError(errSecIO, QStringLiteral("The password could not be changed."));

    // The whole attribute set is replaced, so the unchanged ones are sent too. Neither step
    // touches the label.
    const Attributes changed = attributes({{"service", a.service}, {"account", a.account}, {"description", a.description}});
    r = call.run([&](GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
        secret_item_set_attributes(item.get(), genericPasswordSchema(), changed.get(), c, cb, d);
    });
    if (!r)
        return timeoutError();
    if (!secret_item_set_attributes_finish(item.get(), r.get(), &e))
        return e ? takeError(e) : statusError(errSecIO, QStringLiteral("The item could not be changed."));
    return std::nullopt;
}

ErrorOr Keychain::deleteGenericPassword(const QString &service, const QString &account) const
{
    Error failure;
    if (!validKey(service, account, &failure))
        return failure;
    BoundedCall call(m_timeout);
    const Item item = findItem(call, service, account, &failure);
    if (!item)
        return failure;
    const Result r = call.run([&](GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
        secret_item_delete(item.get(), c, cb, d);
    });
    if (!r)
        return timeoutError();
    GError *e = nullptr;
    // The finish function can return false without setting an error, hence the general errSecIO as
    // a fallback.
    if (!secret_item_delete_finish(item.get(), r.get(), &e))
        return e ? takeError(e) : statusError(errSecIO, QStringLiteral("The item could not be deleted."));
    return std::nullopt;
}

ErrorOr Keychain::deleteGenericPasswords(const QString &service, const QString &description) const
{
    if (service.isEmpty() || description.isEmpty())
        return statusError(errSecParam, QStringLiteral("Items are deleted by service and description."));
    BoundedCall call(m_timeout);
    // The account takes no part in the query, so items of different accounts go in one call.
    const Attributes query = attributes({{"service", service}, {"description", description}});
    const Result r = call.run([&](GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_clear(nullptr, genericPasswordSchema(), query.get(), c, cb, d);
    });
    if (!r)
        return timeoutError();
    GError *e = nullptr;
    if (secret_service_clear_finish(nullptr, r.get(), &e))
        return std::nullopt;
    if (e)
        return takeError(e);
    return statusError(errSecItemNotFound, QStringLiteral("There was nothing to delete."));
}

std::optional<QString> Keychain::labelOfGenericPassword(const QString &service, const QString &account,
                                                        Error *error) const
{
    Error failure;
    if (validKey(service, account, &failure)) {
        BoundedCall call(m_timeout);
        if (const Item item = findItem(call, service, account, &failure)) {
            // The returned string belongs to the caller, hence g_free once it has been converted.
            gchar *label = secret_item_get_label(item.get());
            const QString text = QString::fromUtf8(label);
            g_free(label);
            return text;
        }
    }
    if (error)
        *error = failure;
    return std::nullopt;
}
