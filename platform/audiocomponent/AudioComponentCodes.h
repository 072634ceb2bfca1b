#pragma once
/// How an LV2 plugin's URI and ports become an audio component's four-character codes. Pure
/// functions, kept apart from the registry so that they can be checked on their own.

#include "audiocomponent/AudioComponent.h"

#include <QString>

#include <optional>

namespace audiocomponent {

/// The part of a URI that names who made it: the host of "scheme://host/...", else everything
/// before the last ":" ("urn:ardour" of "urn:ardour:a-comp"), else the whole URI.
QString uriAuthority(const QString &uri);

/// Four base-62 characters (0-9, A-Z, a-z) of a 64-bit FNV-1a hash of the text's UTF-8 bytes.
/// `salt` is mixed in first, for another code of the same text.
OSType base62Code(const QString &text, quint32 salt = 0);

/// The manufacturer code of a plugin URI: the authority's code, never "appl".
OSType manufacturerCode(const QString &uri);
/// The subtype code of a plugin URI.
OSType subtypeCode(const QString &uri);

struct PortTopology
{
    int audioInputs = 0;
    int audioOutputs = 0;
    bool midiInput = false;
    bool midiOutput = false;
};

/// The component type of a plugin with these ports (see AudioComponent.h).
OSType componentType(const PortTopology &ports);

/// The version of a plugin from its lv2:minorVersion and lv2:microVersion.
quint32 componentVersion(qint64 minorVersion, qint64 microVersion);

/// "%4.4s" of a code: its four bytes as Mac OS Roman text, ending early at a zero byte.
QString fourCharCodeString(OSType code);

/// The code of a text of exactly four characters that are exactly four Mac OS Roman bytes.
std::optional<OSType> fourCharCodeFromString(const QString &text);

/// A component's identifier: "%4.4s.%4.4s.%4.4s" of its type, manufacturer and subtype.
QString componentIdentifier(const AudioComponentDescription &description);

} // namespace audiocomponent
