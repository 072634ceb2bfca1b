#pragma once
/// A component's name as hosts show it: "Vendor: Unit". The vendor is the part before the first
/// ":" and the unit the part after the last (a middle part is lost), each trimmed of spaces and
/// tabs only (a new line stays). A name without ":" has no vendor.

#include <QString>

#include <optional>

struct AudioComponentNameParts
{
    std::optional<QString> vendor;
    QString name;
};

AudioComponentNameParts AudioComponentSplitName(const QString &fullName);

/// Trims spaces and tabs at both ends, nothing else.
QString AudioComponentTrimSpacesAndTabs(const QString &text);
