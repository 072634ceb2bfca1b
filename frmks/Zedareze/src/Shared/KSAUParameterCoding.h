#pragma once
/// How a unit's parameter tree and its presets cross to and from a host service: each node and
/// preset travels as an object of its own class, and a tree is decoded only from the classes
/// allowed in it (groups and parameters, with plain values in their fields).

#include "audiotoolbox/AUAudioUnitPreset.h"
#include "audiotoolbox/AUParameterTree.h"
#include "xpc/XPCCoding.h"

inline const QString KSAUClassAUParameterTree = QStringLiteral("AUParameterTree");
inline const QString KSAUClassAUParameterGroup = QStringLiteral("AUParameterGroup");
inline const QString KSAUClassAUParameter = QStringLiteral("AUParameter");
inline const QString KSAUClassAUAudioUnitPreset = QStringLiteral("AUAudioUnitPreset");

/// A tree as a value that can be sent. Decoding gives a new tree with its own parameters.
class KSAUParameterTreeValue : public XPCObject
{
public:
    explicit KSAUParameterTreeValue(std::shared_ptr<AUParameterTree> tree) : m_tree(std::move(tree)) {}
    const std::shared_ptr<AUParameterTree> &tree() const { return m_tree; }
    QString xpcClassName() const override { return KSAUClassAUParameterTree; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;

private:
    std::shared_ptr<AUParameterTree> m_tree;
};

/// A preset as a value that can be sent.
class KSAUPresetValue : public XPCObject
{
public:
    explicit KSAUPresetValue(AUAudioUnitPreset preset) : m_preset(std::move(preset)) {}
    const AUAudioUnitPreset &preset() const { return m_preset; }
    QString xpcClassName() const override { return KSAUClassAUAudioUnitPreset; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;

private:
    AUAudioUnitPreset m_preset;
};

/// Registers the tree's, its nodes' and the preset's classes (part of KSAUForceLinkSwiftClasses).
void KSAURegisterParameterClasses();
