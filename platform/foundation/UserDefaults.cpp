#include "foundation/UserDefaults.h"

#include "foundation/Assert.h"
#include "foundation/FoundationLogging.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PropertyListSerialization.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// What tells one version of a file from another without reading it. A replaced file has a new
/// inode; the times and size catch a file that was rewritten in place by someone else.
struct FileStamp
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileStamp of(const struct stat &st)
    {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileStamp &o) const
    {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size
               && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec
               && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

/// Closes a descriptor when it goes out of scope.
struct FileDescriptor
{
    int fd = -1;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
};

QString configDirectory()
{
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    // Relative values are to be ignored, as if unset.
    if (!xdg.isEmpty() && xdg.startsWith('/'))
        return QFile::decodeName(xdg);
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty()) {
        if (const passwd *entry = ::getpwuid(::getuid()))
            home = entry->pw_dir;
    }
    return QFile::decodeName(home) + QStringLiteral("/.config");
}

void assertValidDomain(const QString &domain)
{
    FN_PARAMETER_ASSERT(!domain.isEmpty() && !domain.contains(u'/') && !domain.contains(QChar(0))
                        && domain != u"." && domain != u"..");
}

QString pathForDomain(const QString &domain)
{
    assertValidDomain(domain);
    return configDirectory() + u'/' + domain + QStringLiteral(".plist");
}

/// Deep equality that, unlike QVariant's, tells an integer from a real of the same value.
bool samePropertyList(const QVariant &a, const QVariant &b)
{
    if (a.typeId() != b.typeId())
        return false;
    if (a.typeId() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap(), y = b.toMap();
        if (x.size() != y.size())
            return false;
        for (auto i = x.cbegin(), j = y.cbegin(); i != x.cend(); ++i, ++j)
            if (i.key() != j.key() || !samePropertyList(i.value(), j.value()))
                return false;
        return true;
    }
    if (a.typeId() == QMetaType::QVariantList) {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!samePropertyList(x.at(i), y.at(i)))
                return false;
        return true;
    }
    return a == b;
}

/// The value when it holds exactly that type.
template<typename T>
std::optional<T> valueOfType(const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<T>())
        return std::nullopt;
    return value.value<T>();
}

bool isNumber(const QVariant &value)
{
    const int type = value.typeId();
    return type == QMetaType::LongLong || type == QMetaType::Double || type == QMetaType::Bool;
}

/// The result of reading a domain's file.
struct FileContents
{
    enum Status { Missing, Read, Corrupt, Unreadable } status = Missing;
    QVariantMap values;
    FileStamp stamp;
    QString problem;
    int errorNumber = 0;
};

FileContents readDomainFile(const QString &path)
{
    FileContents contents;
    const QByteArray nativePath = QFile::encodeName(path);
    // Without blocking: a FIFO put where the file belongs would otherwise hold the caller until
    // someone writes to it.
    FileDescriptor file(::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT)
            return contents;
        contents.status = FileContents::Unreadable;
        contents.errorNumber = errno;
        contents.problem = QString::fromLocal8Bit(std::strerror(errno));
        return contents;
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0) {
        contents.status = FileContents::Unreadable;
        contents.errorNumber = errno;
        contents.problem = QString::fromLocal8Bit(std::strerror(errno));
        return contents;
    }
    contents.stamp = FileStamp::of(st);
    // Only a regular file of a size the reader takes is read at all: a link to a device such as
    // /dev/zero, or a huge file, would otherwise be read up to the limit on every load.
    if (!S_ISREG(st.st_mode)) {
        contents.status = FileContents::Corrupt;
        contents.problem = QStringLiteral("it is not a regular file");
        return contents;
    }
    if (st.st_size > PropertyListSerialization::maximumDocumentSize) {
        contents.status = FileContents::Corrupt;
        contents.problem = QStringLiteral("it is larger than %1 bytes").arg(PropertyListSerialization::maximumDocumentSize);
        return contents;
    }
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            contents.status = FileContents::Unreadable;
            contents.errorNumber = errno;
            contents.problem = QString::fromLocal8Bit(std::strerror(errno));
            return contents;
        }
        if (n == 0)
            break;
        data.append(buffer, n);
        if (data.size() > PropertyListSerialization::maximumDocumentSize)
            break; // the parser refuses it as too large
    }
    Error error;
    const QVariant value = PropertyListSerialization::propertyListWithData(data, nullptr, &error);
    if (!value.isValid()) {
        contents.status = FileContents::Corrupt;
        contents.problem = error.localizedDescription();
        return contents;
    }
    if (value.typeId() != QMetaType::QVariantMap) {
        contents.status = FileContents::Corrupt;
        contents.problem = QStringLiteral("the top level is not a dictionary");
        return contents;
    }
    contents.status = FileContents::Read;
    contents.values = value.toMap();
    return contents;
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

/// Writes the file by way of a temporary file in the same folder and a rename, so that readers
/// see the old or the new contents and never part of either.
ErrorOr replaceFile(const QString &path, const QByteArray &data, FileStamp &stamp)
{
    const QString directory = QFileInfo(path).absolutePath();
    QByteArray pattern = QFile::encodeName(path + QStringLiteral(".tmp.XXXXXX"));
    FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.fd < 0)
        return Error::posix(errno, QStringLiteral("Could not create a temporary file beside \"%1\": %2")
                                       .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    const auto fail = [&](const char *step) {
        const int number = errno;
        ::unlink(pattern.constData());
        return Error::posix(number, QStringLiteral("Could not %1 \"%2\": %3")
                                        .arg(QLatin1String(step), path, QString::fromLocal8Bit(std::strerror(number))));
    };
    if (::fchmod(file.fd, 0600) != 0)
        return fail("protect");
    if (!writeAll(file.fd, data))
        return fail("write");
    if (::fsync(file.fd) != 0)
        return fail("sync");
    const QByteArray nativePath = QFile::encodeName(path);
    if (::rename(pattern.constData(), nativePath.constData()) != 0)
        return fail("replace");
    // Taken after the rename, which may itself touch the change time; the caller holds the
    // domain's lock, so no other writer can have replaced the file since.
    struct stat st;
    if (::stat(nativePath.constData(), &st) == 0)
        stamp = FileStamp::of(st);
    // The rename itself lasts only once the folder is synced.
    FileDescriptor folder(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0)
        ::fsync(folder.fd);
    return std::nullopt;
}

/// Holds the domain's lock file locked for its lifetime.
class DomainLock
{
public:
    explicit DomainLock(const QString &path)
        : m_file(::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_file.fd < 0) {
            m_error = Error::posix(errno, QStringLiteral("Could not open the lock file of \"%1\": %2")
                                              .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        int result;
        do
            result = ::flock(m_file.fd, LOCK_EX);
        while (result != 0 && errno == EINTR);
        if (result != 0)
            m_error = Error::posix(errno, QStringLiteral("Could not lock \"%1\": %2")
                                              .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Closing the descriptor releases the lock.
    const ErrorOr &error() const { return m_error; }

private:
    FileDescriptor m_file;
    ErrorOr m_error;
};

ErrorOr makeDirectory(const QString &directory)
{
    QByteArray path = QFile::encodeName(directory);
    // Each missing level in turn, private to the user as the folder of preferences should be.
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != '/')
            continue;
        const QByteArray prefix = path.left(i);
        if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST)
            return Error::posix(errno, QStringLiteral("Could not create the folder \"%1\": %2")
                                           .arg(QFile::decodeName(prefix), QString::fromLocal8Bit(std::strerror(errno))));
    }
    return std::nullopt;
}

} // namespace

/// What one process knows of one domain's file; shared by every object on that domain.
struct UserDefaults::Store
{
    QString path;
    std::mutex mutex;
    bool loaded = false;
    FileStamp stamp;
    QVariantMap values;
    // The version of a corrupt file that was already logged.
    std::optional<FileStamp> reportedStamp;

    static std::shared_ptr<Store> forPath(const QString &path)
    {
        static std::mutex registryMutex;
        static QHash<QString, std::weak_ptr<Store>> registry;
        std::lock_guard lock(registryMutex);
        if (auto existing = registry.value(path).lock())
            return existing;
        auto store = std::make_shared<Store>();
        store->path = path;
        registry.insert(path, store);
        return store;
    }

    void take(const FileContents &contents)
    {
        loaded = true;
        stamp = contents.stamp;
        values = contents.values;
        if (contents.status == FileContents::Corrupt || contents.status == FileContents::Unreadable) {
            if (reportedStamp != contents.stamp) {
                reportedStamp = contents.stamp;
                qCWarning(lcFoundation).noquote() << "Preferences file" << path << "could not be read and is taken as empty:"
                                                  << contents.problem;
            }
        }
    }

    /// Reloads the file when it is not the version last read. Called with the mutex held.
    void refresh()
    {
        struct stat st;
        FileStamp current;
        if (::stat(QFile::encodeName(path).constData(), &st) == 0)
            current = FileStamp::of(st);
        if (loaded && current == stamp)
            return;
        take(readDomainFile(path));
    }
};

namespace {

std::mutex standardMutex;
QString standardDomain;
UserDefaults *standardInstance = nullptr;

} // namespace

UserDefaults &UserDefaults::standardUserDefaults()
{
    std::lock_guard lock(standardMutex);
    if (!standardInstance) {
        if (standardDomain.isEmpty())
            standardDomain = QCoreApplication::applicationName();
        FN_ASSERT(!standardDomain.isEmpty(), "No domain for the standard user defaults: set one or name the application.");
        // Kept for the life of the process: objects anywhere may hold it until exit.
        standardInstance = new UserDefaults(standardDomain);
    }
    return *standardInstance;
}

void UserDefaults::setStandardUserDefaultsDomain(const QString &domain)
{
    assertValidDomain(domain);
    std::lock_guard lock(standardMutex);
    FN_ASSERT(!standardInstance || standardInstance->suiteName() == domain,
              "The standard user defaults are in use: set their domain before the first use.");
    standardDomain = domain;
}

QString UserDefaults::standardUserDefaultsDomain()
{
    std::lock_guard lock(standardMutex);
    return standardDomain.isEmpty() ? QCoreApplication::applicationName() : standardDomain;
}

UserDefaults::UserDefaults(const QString &suiteName)
    : m_suiteName(suiteName), m_store(Store::forPath(pathForDomain(suiteName)))
{
}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::filePath() const
{
    return m_store->path;
}

void UserDefaults::registerDefaults(const QVariantMap &registrationDictionary)
{
    std::lock_guard lock(m_registrationMutex);
    for (auto it = registrationDictionary.cbegin(); it != registrationDictionary.cend(); ++it) {
        Error error;
        const QVariant value = PropertyListSerialization::normalizedPropertyList(it.value(), &error);
        if (!value.isValid()) {
            qCWarning(lcFoundation).noquote() << "Registered default" << it.key() << "left out:" << error.localizedDescription();
            continue;
        }
        m_registered.insert(it.key(), value);
    }
}

std::optional<QVariant> UserDefaults::registeredObjectForKey(const QString &key) const
{
    std::lock_guard lock(m_registrationMutex);
    const auto it = m_registered.constFind(key);
    if (it == m_registered.cend())
        return std::nullopt;
    return *it;
}

QVariant UserDefaults::objectForKey(const QString &key) const
{
    {
        std::lock_guard lock(m_store->mutex);
        m_store->refresh();
        const auto it = m_store->values.constFind(key);
        if (it != m_store->values.cend())
            return *it;
    }
    return registeredObjectForKey(key).value_or(QVariant());
}

std::optional<QString> UserDefaults::stringForKey(const QString &key) const
{
    return valueOfType<QString>(objectForKey(key));
}

std::optional<QStringList> UserDefaults::stringArrayForKey(const QString &key) const
{
    const QVariant value = objectForKey(key);
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList strings;
    for (const QVariant &element : value.toList()) {
        if (element.typeId() != QMetaType::QString)
            return std::nullopt;
        strings.append(element.toString());
    }
    return strings;
}

std::optional<QVariantList> UserDefaults::arrayForKey(const QString &key) const
{
    return valueOfType<QVariantList>(objectForKey(key));
}

std::optional<QVariantMap> UserDefaults::dictionaryForKey(const QString &key) const
{
    return valueOfType<QVariantMap>(objectForKey(key));
}

std::optional<QByteArray> UserDefaults::dataForKey(const QString &key) const
{
    return valueOfType<QByteArray>(objectForKey(key));
}

std::optional<qint64> UserDefaults::integerForKey(const QString &key) const
{
    const QVariant value = objectForKey(key);
    if (!isNumber(value))
        return std::nullopt;
    if (value.typeId() == QMetaType::Double) {
        const double real = std::trunc(value.toDouble());
        // 2^63 is exactly representable; anything from it up does not fit.
        if (!std::isfinite(real) || real >= 9223372036854775808.0 || real < -9223372036854775808.0)
            return std::nullopt;
        return qint64(real);
    }
    return value.toLongLong();
}

std::optional<double> UserDefaults::doubleForKey(const QString &key) const
{
    const QVariant value = objectForKey(key);
    if (!isNumber(value))
        return std::nullopt;
    return value.toDouble();
}

std::optional<float> UserDefaults::floatForKey(const QString &key) const
{
    const std::optional<double> value = doubleForKey(key);
    if (!value)
        return std::nullopt;
    return float(*value);
}

std::optional<bool> UserDefaults::boolForKey(const QString &key) const
{
    const QVariant value = objectForKey(key);
    if (!isNumber(value))
        return std::nullopt;
    if (value.typeId() == QMetaType::Double)
        return value.toDouble() != 0.0;
    return value.typeId() == QMetaType::Bool ? value.toBool() : value.toLongLong() != 0;
}

ErrorOr UserDefaults::update(const std::shared_ptr<Store> &store, const std::function<void(QVariantMap &)> &mutate,
                             Change *change)
{
    *change = Change::None;
    std::lock_guard lock(store->mutex);
    if (ErrorOr error = makeDirectory(QFileInfo(store->path).absolutePath()))
        return error;
    DomainLock domainLock(store->path);
    if (domainLock.error())
        return domainLock.error();

    // Another process may have written since the last read: apply the change to what is there now.
    FileContents contents = readDomainFile(store->path);
    if (contents.status == FileContents::Unreadable) {
        // Not a file we can vouch for being corrupt: keep it rather than write over it.
        store->take(contents);
        return Error::posix(contents.errorNumber, QStringLiteral("Could not read \"%1\": %2").arg(store->path, contents.problem));
    }
    store->take(contents);
    QVariantMap values = contents.values;
    mutate(values);
    if (contents.status == FileContents::Corrupt) {
        // A corrupt file stays for inspection until a value is set; removing keys from it does not.
        if (values.isEmpty())
            return std::nullopt;
    } else if (samePropertyList(values, contents.values)) {
        return std::nullopt;
    }

    Error error;
    const QByteArray data = PropertyListSerialization::dataWithPropertyList(values, PropertyListFormat::Binary, &error);
    if (data.isEmpty())
        return error;
    FileStamp stamp;
    if (ErrorOr failure = replaceFile(store->path, data, stamp)) {
        qCWarning(lcFoundation).noquote() << failure->localizedDescription();
        return failure;
    }
    store->stamp = stamp;
    store->values = values;
    store->loaded = true;
    *change = Change::Changed;
    return std::nullopt;
}

void UserDefaults::postDidChange()
{
    NotificationCenter::defaultCenter().postNotification(NSUserDefaultsDidChangeNotification, this);
}

ErrorOr UserDefaults::setObject(const QVariant &value, const QString &key)
{
    if (!value.isValid())
        return removeObjectForKey(key);
    Error error;
    const QVariant normalized = PropertyListSerialization::normalizedPropertyList(value, &error);
    if (!normalized.isValid())
        return error;
    Change change;
    ErrorOr result = update(m_store, [&](QVariantMap &values) { values.insert(key, normalized); }, &change);
    if (change == Change::Changed)
        postDidChange();
    return result;
}

ErrorOr UserDefaults::setInteger(qint64 value, const QString &key)
{
    return setObject(QVariant::fromValue<qint64>(value), key);
}

ErrorOr UserDefaults::setDouble(double value, const QString &key)
{
    return setObject(value, key);
}

ErrorOr UserDefaults::setFloat(float value, const QString &key)
{
    return setObject(double(value), key);
}

ErrorOr UserDefaults::setBool(bool value, const QString &key)
{
    return setObject(value, key);
}

ErrorOr UserDefaults::removeObjectForKey(const QString &key)
{
    Change change;
    ErrorOr result = update(m_store, [&](QVariantMap &values) { values.remove(key); }, &change);
    if (change == Change::Changed)
        postDidChange();
    return result;
}

QVariantMap UserDefaults::dictionaryRepresentation() const
{
    QVariantMap merged;
    {
        std::lock_guard lock(m_registrationMutex);
        merged = m_registered;
    }
    std::lock_guard lock(m_store->mutex);
    m_store->refresh();
    for (auto it = m_store->values.cbegin(); it != m_store->values.cend(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

QVariantMap UserDefaults::persistentDomainForName(const QString &domainName) const
{
    const std::shared_ptr<Store> store =
        domainName == m_suiteName ? m_store : Store::forPath(pathForDomain(domainName));
    std::lock_guard lock(store->mutex);
    store->refresh();
    return store->values;
}

ErrorOr UserDefaults::removePersistentDomainForName(const QString &domainName)
{
    const std::shared_ptr<Store> store =
        domainName == m_suiteName ? m_store : Store::forPath(pathForDomain(domainName));
    bool removed = false;
    {
        std::lock_guard lock(store->mutex);
        DomainLock domainLock(store->path);
        if (domainLock.error()) {
            // No folder means no file either.
            if (domainLock.error()->code() == ENOENT)
                return std::nullopt;
            return domainLock.error();
        }
        if (::unlink(QFile::encodeName(store->path).constData()) != 0) {
            if (errno != ENOENT)
                return Error::posix(errno, QStringLiteral("Could not remove \"%1\": %2")
                                               .arg(store->path, QString::fromLocal8Bit(std::strerror(errno))));
        } else {
            removed = true;
        }
        store->take(FileContents{});
    }
    if (removed && store == m_store)
        postDidChange();
    return std::nullopt;
}

bool UserDefaults::synchronize()
{
    std::lock_guard lock(m_store->mutex);
    m_store->refresh();
    return true;
}
