// Key paths, and change and commit notifications that travel up to the containing models.

#include "dadodez/DadodezModelObject.h"

#include "foundation/NotificationCenter.h"

QVariant DadodezKeyValueCoding::valueForKey(const QString &key) const
{
    Q_UNUSED(key);
    return {};
}

void DadodezKeyValueCoding::setValue(const QVariant &value, const QString &key)
{
    Q_UNUSED(value);
    Q_UNUSED(key);
}

DadodezKeyValueCoding *DadodezKeyValueCoding::childForKey(const QString &key) const
{
    Q_UNUSED(key);
    return nullptr;
}

QVariant DadodezKeyValueCoding::valueForKeyPath(const QString &keyPath) const
{
    // Splits at the first dot and leaves the rest to the child: "a.b.c" looks up child "a", which
    // then resolves "b.c". A key that itself contains a dot cannot be reached by path.
    const qsizetype dot = keyPath.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return valueForKey(keyPath);
    const DadodezKeyValueCoding *child = childForKey(keyPath.left(dot));
    return child ? child->valueForKeyPath(keyPath.mid(dot + 1)) : QVariant();
}

void DadodezKeyValueCoding::setValueForKeyPath(const QVariant &value, const QString &keyPath)
{
    const qsizetype dot = keyPath.indexOf(QLatin1Char('.'));
    if (dot < 0) {
        setValue(value, keyPath);
        return;
    }
    // A missing child ends the walk before anything has been set.
    if (DadodezKeyValueCoding *child = childForKey(keyPath.left(dot)))
        child->setValueForKeyPath(value, keyPath.mid(dot + 1));
}

void DadodezModelObject::postNotification(const QString &name)
{
    NotificationCenter::defaultCenter().postNotification(name, this);
}

// The call climbs one model at a time: an item in a list inside another list causes three
// notifications, innermost first. The chain of super-models must not form a loop, or this would
// never end.
void DadodezModelObject::modelChanged()
{
    postNotification(DadodezModelObjectDidChangeNotification);
    if (const auto super = superModel())
        super->modelChanged();
}

// Posts only the commit; a change notification needs its own call to modelChanged().
void DadodezModelObject::commitModel()
{
    postNotification(DadodezModelObjectDidCommitNotification);
    if (const auto super = superModel())
        super->commitModel();
}
