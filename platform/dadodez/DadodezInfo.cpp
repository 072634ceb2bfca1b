// The registry of interface-description records and of the classes they may name.

#include "dadodez/DadodezInfo.h"

#include "dadodez/DadodezModelObject.h"
#include "foundation/Assert.h"

#include <QHash>

namespace {

struct Registry {
    QHash<QString, std::shared_ptr<DadodezInfo>> infos;
    QHash<QString, DadodezInfo::Factory> classes;
    QHash<QString, QColor> colors;
};

// The tables are built on the first call, so code that registers classes or colours during static
// initialisation finds them ready.
Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

QVariant DadodezNull()
{
    return QVariant::fromValue(nullptr);
}

// Tests the stored type, so an invalid QVariant, which valueForKey() gives for an absent key, does
// not count as null here.
bool DadodezIsNull(const QVariant &value)
{
    return value.typeId() == QMetaType::Nullptr;
}

std::shared_ptr<DadodezInfo> DadodezInfo::infoForKey(const QString &key)
{
    return registry().infos.value(key);
}

void DadodezInfo::addInfos(const QVariantMap &records)
{
    // A replaced key gets a new record object; holders of the old pointer keep the old values.
    for (auto it = records.begin(); it != records.end(); ++it)
        registry().infos.insert(it.key(), std::make_shared<DadodezInfo>(it.key(), it.value().toMap()));
}

void DadodezInfo::removeAllInfos()
{
    registry().infos.clear();
}

void DadodezInfo::registerClass(const QString &className, Factory factory)
{
    registry().classes.insert(className, std::move(factory));
}

void DadodezInfo::setColor(const QColor &color, const QStringList &styles)
{
    for (const QString &style : styles)
        registry().colors.insert(style, color);
}

QColor DadodezInfo::colorForStyle(const QString &style)
{
    return registry().colors.value(style);
}

std::shared_ptr<DadodezModelObject> DadodezInfo::makeObject() const
{
    const QString className = m_values.value(DadodezInfoClassKey).toString();
    // The factory is copied out of the table, so it stays usable even if it registers classes
    // while it runs.
    const Factory factory = registry().classes.value(className);
    FN_ASSERT(factory, "an interface record names a class that is registered");
    // The cast is needed because this method is const and the factory takes a non-const record.
    // shared_from_this() requires that a shared_ptr owns the record, as addInfos() arranges.
    auto object = factory(std::const_pointer_cast<DadodezInfo>(shared_from_this()));
    FN_ASSERT(object, "a record's class makes its object");
    return object;
}
