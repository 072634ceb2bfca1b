#pragma once
/// The parameters of an audio unit as a tree of groups and parameters. Each parameter has an
/// address unique in its tree; its value is read through the tree's value provider and a change
/// is passed to the tree's value observer, so that whoever implements the unit (in process, or a
/// proxy that forwards to a host) supplies and receives the values.

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

using AUParameterAddress = std::uint64_t;
using AUValue = float;

class AUParameter;
class AUParameterTree;

/// A node of the tree: a parameter or a group.
class AUParameterNode
{
public:
    virtual ~AUParameterNode() = default;
    const QString &identifier() const { return m_identifier; }
    const QString &displayName() const { return m_displayName; }
    virtual bool isGroup() const = 0;

protected:
    AUParameterNode(QString identifier, QString displayName)
        : m_identifier(std::move(identifier)), m_displayName(std::move(displayName)) {}

private:
    QString m_identifier;
    QString m_displayName;
};

using AUParameterNodePtr = std::shared_ptr<AUParameterNode>;

/// What a parameter is, apart from its value.
struct AUParameterDescription
{
    QString identifier;
    QString name;
    AUParameterAddress address = 0;
    AUValue minValue = 0;
    AUValue maxValue = 1;
    /// The unit of measure, as the audio-unit parameter units number them.
    std::uint32_t unit = 0;
    QString unitName;
    /// The audio-unit parameter flags.
    std::uint32_t flags = 0;
    /// Names of the values of an indexed parameter, from minValue on.
    QStringList valueStrings;
    QList<AUParameterAddress> dependentParameters;

    bool operator==(const AUParameterDescription &other) const = default;
};

class AUParameter : public AUParameterNode
{
public:
    explicit AUParameter(const AUParameterDescription &description, AUValue value = 0);
    bool isGroup() const override { return false; }

    const AUParameterDescription &description() const { return m_description; }
    AUParameterAddress address() const { return m_description.address; }

    /// Through the tree's value provider when it has one, else the value last set.
    AUValue value() const;
    /// Kept, and passed to the tree's value observer.
    void setValue(AUValue value);
    /// The value last set or given, without asking the provider.
    AUValue storedValue() const { return m_value.load(std::memory_order_relaxed); }

private:
    friend class AUParameterTree;
    AUParameterDescription m_description;
    std::atomic<AUValue> m_value;
    std::weak_ptr<const AUParameterTree> m_tree;
};

class AUParameterGroup : public AUParameterNode
{
public:
    AUParameterGroup(QString identifier, QString displayName, QList<AUParameterNodePtr> children);
    bool isGroup() const override { return true; }
    const QList<AUParameterNodePtr> &children() const { return m_children; }

private:
    QList<AUParameterNodePtr> m_children;
};

class AUParameterTree : public AUParameterGroup, public std::enable_shared_from_this<AUParameterTree>
{
public:
    using ValueObserver = std::function<void(AUParameter &, AUValue)>;
    using ValueProvider = std::function<AUValue(const AUParameter &)>;

    /// A tree of these nodes; each parameter then belongs to it.
    static std::shared_ptr<AUParameterTree> createTreeWithChildren(QList<AUParameterNodePtr> children);

    /// The parameter of that address, or none.
    std::shared_ptr<AUParameter> parameterWithAddress(AUParameterAddress address) const;
    /// Every parameter, depth first in the order of the children.
    QList<std::shared_ptr<AUParameter>> allParameters() const;

    void setImplementorValueObserver(ValueObserver observer);
    void setImplementorValueProvider(ValueProvider provider);

private:
    explicit AUParameterTree(QList<AUParameterNodePtr> children);
    friend class AUParameter;
    ValueObserver observer() const;
    ValueProvider provider() const;

    mutable std::mutex m_lock;
    ValueObserver m_observer;
    ValueProvider m_provider;
    QList<std::shared_ptr<AUParameter>> m_parameters;
};
