// The parameter tree: nodes, addresses, and values through the implementor's callbacks.

#include "audiotoolbox/AUParameterTree.h"

namespace {
// Flattens the nodes depth first and skips null ones: a, group(b, c), d becomes a, b, c, d. The
// casts trust isGroup, so a node class must answer it truthfully.
void collect(const QList<AUParameterNodePtr> &nodes, QList<std::shared_ptr<AUParameter>> &into)
{
    for (const AUParameterNodePtr &node : nodes) {
        if (!node)
            continue;
        if (node->isGroup())
            collect(static_cast<const AUParameterGroup &>(*node).children(), into);
        else
            into.append(std::static_pointer_cast<AUParameter>(node));
    }
}
} // namespace

AUParameter::AUParameter(const AUParameterDescription &description, AUValue value)
    : AUParameterNode(description.identifier, description.name), m_description(description), m_value(value)
{
}

// The provider is copied under the tree's lock and called after its release, so it may use the
// tree freely. Its answer is not stored; without a tree or provider the stored value is returned.
AUValue AUParameter::value() const
{
    if (const std::shared_ptr<const AUParameterTree> tree = m_tree.lock())
        if (const AUParameterTree::ValueProvider provider = tree->provider())
            return provider(*this);
    return storedValue();
}

void AUParameter::setValue(AUValue value)
{
    // Stored before the observer is called, so an observer that reads storedValue sees the new
    // value.
    m_value.store(value, std::memory_order_relaxed);
    if (const std::shared_ptr<const AUParameterTree> tree = m_tree.lock())
        if (const AUParameterTree::ValueObserver observer = tree->observer())
            observer(*this, value);
}

AUParameterGroup::AUParameterGroup(QString identifier, QString displayName, QList<AUParameterNodePtr> children)
    : AUParameterNode(std::move(identifier), std::move(displayName)), m_children(std::move(children))
{
}

AUParameterTree::AUParameterTree(QList<AUParameterNodePtr> children)
    : AUParameterGroup(QString(), QString(), std::move(children))
{
    // Built once, as the children never change afterwards, so look-ups need no lock. The
    // constructor's argument has been moved from by now and hides the accessor's name, hence
    // this->.
    collect(this->children(), m_parameters);
}

std::shared_ptr<AUParameterTree> AUParameterTree::createTreeWithChildren(QList<AUParameterNodePtr> children)
{
    std::shared_ptr<AUParameterTree> tree(new AUParameterTree(std::move(children)));
    // The back references are set here because no shared pointer to the tree exists during
    // construction. They are weak, so tree and parameters do not keep each other alive. A
    // parameter placed in a second tree then answers to that one.
    for (const std::shared_ptr<AUParameter> &parameter : tree->m_parameters)
        parameter->m_tree = tree;
    return tree;
}

// Searches linearly; if an address occurred twice, the first parameter in depth-first order would
// be returned.
std::shared_ptr<AUParameter> AUParameterTree::parameterWithAddress(AUParameterAddress address) const
{
    for (const std::shared_ptr<AUParameter> &parameter : m_parameters)
        if (parameter->address() == address)
            return parameter;
    return nullptr;
}

QList<std::shared_ptr<AUParameter>> AUParameterTree::allParameters() const
{
    return m_parameters;
}

// An empty function removes the observer. A setValue call that has already copied the old one may
// still call it.
void AUParameterTree::setImplementorValueObserver(ValueObserver observer)
{
    std::lock_guard lock(m_lock);
    m_observer = std::move(observer);
}

void AUParameterTree::setImplementorValueProvider(ValueProvider provider)
{
    std::lock_guard lock(m_lock);
    m_provider = std::move(provider);
}

AUParameterTree::ValueObserver AUParameterTree::observer() const
{
    std::lock_guard lock(m_lock);
    return m_observer;
}

// Returns a copy so that the caller can invoke it without holding the lock.
AUParameterTree::ValueProvider AUParameterTree::provider() const
{
    std::lock_guard lock(m_lock);
    return m_provider;
}
