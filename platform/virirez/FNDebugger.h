#pragma once
/// Debug channels as objects: an application lists its debuggers (one per channel) so that they
/// can be switched from its preferences or a debug menu. `FNDebugger` is the base a framework
/// derives from when switching its channel must also switch something of its own (it overrides
/// `setActive` and calls the base); `FNDebugLogger` is the plain named channel.

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

class FNDebugger
{
public:
    virtual ~FNDebugger() = default;

    /// The channel's name, as `FNDebugCenter` and `FN_DEBUG_LOG` know it.
    virtual QString debuggerName() const = 0;
    /// Flags for the application's list of channels; the base sets none and subclasses add theirs
    /// (bits are the subclass's to define).
    virtual quint32 debuggerOptions() const { return 0; }

    /// Switches the channel in the debug centre. Overrides call this first.
    virtual void setActive(bool active);
    bool isActive() const;

protected:
    FNDebugger() = default;
};

class FNDebugLogger : public FNDebugger
{
public:
    explicit FNDebugLogger(QString name) : m_name(std::move(name)) {}

    QString debuggerName() const override { return m_name; }

    /// The one shared logger of a channel, of class `T` (FNDebugLogger or a subclass constructible
    /// from the name), made at the first call and registered with the debug centre.
    template <class T = FNDebugLogger>
    static std::shared_ptr<T> loggerWithName(const QString &name)
    {
        static_assert(std::is_base_of_v<FNDebugLogger, T>, "loggers derive from FNDebugLogger");
        return std::static_pointer_cast<T>(sharedLogger(std::type_index(typeid(T)), name, [&] {
            return std::shared_ptr<FNDebugLogger>(std::make_shared<T>(name));
        }));
    }

private:
    template <class F>
    static std::shared_ptr<FNDebugLogger> sharedLogger(std::type_index type, const QString &name, F make)
    {
        std::unique_lock lock(registryMutex());
        auto &slot = registry()[Key{type, name}];
        if (slot)
            return slot;
        slot = make();
        std::shared_ptr<FNDebugLogger> made = slot;
        lock.unlock();
        registerWithCenter(made);
        return made;
    }

    struct Key {
        std::type_index type;
        QString name;
        bool operator==(const Key &other) const { return type == other.type && name == other.name; }
    };
    struct KeyHash {
        std::size_t operator()(const Key &k) const { return k.type.hash_code() ^ qHash(k.name); }
    };
    static std::mutex &registryMutex();
    static std::unordered_map<Key, std::shared_ptr<FNDebugLogger>, KeyHash> &registry();
    static void registerWithCenter(const std::shared_ptr<FNDebugLogger> &logger);

    QString m_name;
};
