#pragma once
/// What one side of a connection offers: a protocol's methods by selector, each with the classes
/// allowed for every argument and, for a method that replies, for every reply value. A method
/// without a reply is one-way. Values of other classes are refused before they reach the object.

#include "xpc/XPCCoding.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

struct XPCMethod {
    QString selector;
    QList<XPCClassSet> arguments;
    /// None for a one-way method; an empty list for a reply without values.
    std::optional<QList<XPCClassSet>> reply;
    bool isOneWay() const { return !reply.has_value(); }
};

class XPCInterface
{
public:
    explicit XPCInterface(QString protocolName) : m_protocolName(std::move(protocolName)) {}

    const QString &protocolName() const { return m_protocolName; }

    /// Declares or redeclares a method.
    void addMethod(const QString &selector, QList<XPCClassSet> arguments,
                   std::optional<QList<XPCClassSet>> reply = std::nullopt);
    /// Takes over every method of another protocol (one that this protocol adopts).
    void adoptProtocol(const XPCInterface &other);
    /// This protocol or one it adopts, directly or through another.
    bool conformsToProtocol(const QString &protocolName) const;

    const XPCMethod *method(const QString &selector) const;
    /// In the order declared; an adopted protocol's methods where it was adopted.
    QList<QString> selectors() const { return m_order; }

private:
    QString m_protocolName;
    QHash<QString, XPCMethod> m_methods;
    QList<QString> m_order;
    QList<QString> m_adopted;
};
