#pragma once
/// Interface-description records: named dictionaries that describe views and models (titles,
/// presets, the keys a model offers). The application loads them at launch; code looks them up
/// by key. A record may name the class of the object it describes ("dadodezClass"); the classes
/// that records may name are registered with a factory.
///
/// Main thread only.

#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

class DadodezModelObject;

inline const QString DadodezInfoClassKey = QStringLiteral("dadodezClass");

/// A record's value that stands for "no value" (a default a model may leave out).
QVariant DadodezNull();
bool DadodezIsNull(const QVariant &value);

class DadodezInfo : public std::enable_shared_from_this<DadodezInfo>
{
public:
    using Factory = std::function<std::shared_ptr<DadodezModelObject>(const std::shared_ptr<DadodezInfo> &info)>;

    DadodezInfo(const QString &key, const QVariantMap &values) : m_key(key), m_values(values) {}

    /// The record registered under the key, or nullptr.
    static std::shared_ptr<DadodezInfo> infoForKey(const QString &key);
    /// Registers (or replaces) records: key -> dictionary.
    static void addInfos(const QVariantMap &records);
    /// Forgets every record.
    static void removeAllInfos();
    /// Makes the named class available to records.
    static void registerClass(const QString &className, Factory factory);

    /// The style table: views look their colours up by style name. Each style of the list gets
    /// the colour (replacing what it had).
    static void setColor(const QColor &color, const QStringList &styles);
    /// The colour of the style; an invalid colour when none is set.
    static QColor colorForStyle(const QString &style);

    QString key() const { return m_key; }
    QVariant valueForKey(const QString &key) const { return m_values.value(key); }
    const QVariantMap &values() const { return m_values; }

    /// The object this record names ("dadodezClass"), made by its registered factory. A record
    /// that names no class, or one that is not registered, is a programming error.
    std::shared_ptr<DadodezModelObject> makeObject() const;

private:
    QString m_key;
    QVariantMap m_values;
};
