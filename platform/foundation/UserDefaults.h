#pragma once
/// Preferences: one property-list file per domain, `$XDG_CONFIG_HOME/<domain>.plist` (or
/// `~/.config/<domain>.plist` when XDG_CONFIG_HOME is unset or not absolute), with registered
/// defaults layered under it in memory.
///
/// - Reads answer the file's value, else the registered default, else nothing. Every read first
///   checks whether the file was replaced (inode, size, modification and change times) and reloads
///   it if so, so values written by another process or another object on the same domain show.
/// - Every change is written at once: under an exclusive lock (flock on `<domain>.plist.lock`
///   beside the file) the file is read again, the change applied to what it holds and the result
///   written to a temporary file in the same folder (mode 0600, synced) that is renamed over the
///   old one. Two processes writing different keys of one domain lose nothing, and a failed write
///   leaves the old file as it was.
/// - A file that cannot be read as a dictionary reads as empty, with one logged error per version
///   of the file; it is left alone until a value is set, which replaces it.
/// - A change made through an object posts NSUserDefaultsDidChangeNotification with that object;
///   setting a value equal to the stored one changes nothing and posts nothing.
/// - Typed getters answer an empty optional for a missing value or one of another type. The
///   number getters (integer, float, double, bool) take any number (an integer, a real or a
///   boolean; a real is truncated toward zero for integerForKey, and answers nothing when it does
///   not fit); strings are never parsed as numbers.
/// - Registered defaults belong to the object they were registered on.
///
/// All members may be called from any thread.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

inline const QString NSUserDefaultsDidChangeNotification = QStringLiteral("NSUserDefaultsDidChangeNotification");

class UserDefaults
{
public:
    /// The defaults of the application's own domain, made on first use and kept for the life of
    /// the process.
    static UserDefaults &standardUserDefaults();
    /// The domain of standardUserDefaults(), e.g. "com.rizudoza.zizarid". Set it before the first
    /// use of standardUserDefaults(); unset, the application name of QCoreApplication is used.
    static void setStandardUserDefaultsDomain(const QString &domain);
    static QString standardUserDefaultsDomain();

    /// The defaults of a domain (a suite shared with other processes, or any other domain). The
    /// name is used as a file name: it must be non-empty and hold no '/'.
    explicit UserDefaults(const QString &suiteName);
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    const QString &suiteName() const { return m_suiteName; }
    /// The file that holds the domain.
    QString filePath() const;

    /// Adds values that reads answer when the file has none; later registrations replace earlier
    /// ones key by key. Values that are not property lists are left out (and logged).
    void registerDefaults(const QVariantMap &registrationDictionary);

    /// The stored value, else the registered one; an invalid QVariant when there is neither.
    QVariant objectForKey(const QString &key) const;
    std::optional<QString> stringForKey(const QString &key) const;
    /// A list all of whose elements are strings.
    std::optional<QStringList> stringArrayForKey(const QString &key) const;
    std::optional<QVariantList> arrayForKey(const QString &key) const;
    std::optional<QVariantMap> dictionaryForKey(const QString &key) const;
    std::optional<QByteArray> dataForKey(const QString &key) const;
    std::optional<qint64> integerForKey(const QString &key) const;
    std::optional<double> doubleForKey(const QString &key) const;
    std::optional<float> floatForKey(const QString &key) const;
    /// A boolean, or a number (true when not zero).
    std::optional<bool> boolForKey(const QString &key) const;

    /// Stores the value and writes the file. An invalid QVariant removes the key. A value that is
    /// not a property list is refused (NSCocoaErrorDomain, NSPropertyListWriteInvalidError) and a
    /// failed write answers its POSIX error; either way the stored values stay as they were.
    ErrorOr setObject(const QVariant &value, const QString &key);
    ErrorOr setInteger(qint64 value, const QString &key);
    ErrorOr setDouble(double value, const QString &key);
    ErrorOr setFloat(float value, const QString &key);
    ErrorOr setBool(bool value, const QString &key);
    ErrorOr removeObjectForKey(const QString &key);

    /// The registered defaults overlaid with the stored values.
    QVariantMap dictionaryRepresentation() const;
    /// The stored values of a domain (this object's own, or any other).
    QVariantMap persistentDomainForName(const QString &domainName) const;
    /// Removes a domain's file, and with it every stored value of that domain.
    ErrorOr removePersistentDomainForName(const QString &domainName);

    /// Writes happen at once, so this only reloads the file when it changed. Always true.
    bool synchronize();

private:
    struct Store;
    enum class Change { None, Changed };

    /// Applies `mutate` to the file's values under the domain's lock and writes the result.
    ErrorOr update(const std::shared_ptr<Store> &store, const std::function<void(QVariantMap &)> &mutate, Change *change);
    std::optional<QVariant> registeredObjectForKey(const QString &key) const;
    void postDidChange();

    QString m_suiteName;
    std::shared_ptr<Store> m_store;
    mutable std::mutex m_registrationMutex;
    QVariantMap m_registered;
};
