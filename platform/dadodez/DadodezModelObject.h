#pragma once
/// Model objects that windows bind to: values reached by key and by dotted key path, a link to the
/// model that contains this one, change and commit notifications, and a property-list form.
///
/// Main thread only.

#include <QString>
#include <QVariant>

#include <memory>

/// Posted by `modelChanged`: a value changed (a slider moves). Object the model
/// (a `DadodezModelObject *`).
inline const QString DadodezModelObjectDidChangeNotification = QStringLiteral("DadodezModelObjectDidChangeNotification");
/// Posted by `commitModel`: a change is complete and worth keeping (the slider was let go).
inline const QString DadodezModelObjectDidCommitNotification = QStringLiteral("DadodezModelObjectDidCommitNotification");

/// Reading and writing values by key and by key path ("equalizerNode.band3": the key
/// "equalizerNode" leads to an object, whose "band3" is read).
class DadodezKeyValueCoding
{
public:
    virtual ~DadodezKeyValueCoding() = default;

    /// The value under the key; an invalid QVariant (nil) for a key the object does not know.
    virtual QVariant valueForKey(const QString &key) const;
    /// Sets the value under the key; a key the object does not know is ignored.
    virtual void setValue(const QVariant &value, const QString &key);
    /// The object a key leads to, for key paths; nullptr when the key names a plain value.
    virtual DadodezKeyValueCoding *childForKey(const QString &key) const;

    /// nil when any step of the path is missing.
    QVariant valueForKeyPath(const QString &keyPath) const;
    /// Nothing when a step before the last is missing.
    void setValueForKeyPath(const QVariant &value, const QString &keyPath);
};

class DadodezModelObject : public DadodezKeyValueCoding, public std::enable_shared_from_this<DadodezModelObject>
{
public:
    DadodezModelObject() = default;
    ~DadodezModelObject() override = default;
    DadodezModelObject(const DadodezModelObject &) = delete;
    DadodezModelObject &operator=(const DadodezModelObject &) = delete;

    /// The model that contains this one (a list holding it), or nullptr.
    std::shared_ptr<DadodezModelObject> superModel() const { return m_superModel.lock(); }
    void setSuperModel(const std::shared_ptr<DadodezModelObject> &superModel) { m_superModel = superModel; }

    /// Posts DadodezModelObjectDidChangeNotification, then tells the super-model.
    virtual void modelChanged();
    /// Posts DadodezModelObjectDidCommitNotification, then tells the super-model.
    virtual void commitModel();

    /// The object's property-list form; nil when it has none worth saving.
    virtual QVariant ksSaveToPlist() const { return {}; }
    /// Restores from that form; anything malformed leaves the object as it is.
    virtual void ksUpdateFromPlist(const QVariant &plist) { Q_UNUSED(plist); }

protected:
    void postNotification(const QString &name);

private:
    std::weak_ptr<DadodezModelObject> m_superModel;
};
