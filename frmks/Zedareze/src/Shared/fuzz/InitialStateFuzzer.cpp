// The host's answer to a registration as its message brings it: anything must decode to one or
// be refused without a crash; one that decodes holds only finite values and writes back to an
// equal one.

#include "FuzzSupport.h"

#include "Shared/KSAUInitialState.h"
#include "Shared/KSAUValueCoding.h"
#include "foundation/PropertyListSerialization.h"
#include "xpc/UnixPacketSocket.h"

#include <cmath>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KSAUForceLinkSwiftClasses();
    const QList<XPCClassSet> allowed{{KSAUInitialState::className}};
    std::vector<UniqueFd> fds;
    UniqueFd a, b;
    if (UnixPacketSocket::makePair(a, b))
        fds.push_back(std::move(a));
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, allowed, std::move(fds));
    if (!values)
        return 0;
    const auto state = XPCObjectCast<KSAUInitialState>(values->at(0));
    if (!state)
        return 0;
    FUZZ_CHECK(state->parameterTree() != nullptr);
    for (const auto *map : {&state->defaultParameterValues(), &state->initialParameterValues()})
        for (float value : *map)
            FUZZ_CHECK(std::isfinite(value));
    for (const auto &parameter : state->parameterTree()->allParameters())
        (void)state->parameterTree()->parameterWithAddress(parameter->address());

    std::vector<int> descriptors;
    const QByteArray again = XPCKeyedArchiver::archivedDataWithValues(*values, &descriptors);
    FUZZ_CHECK(!again.isEmpty());
    std::vector<UniqueFd> copies;
    for (int fd : descriptors)
        copies.emplace_back(::dup(fd));
    const auto reread = XPCKeyedUnarchiver::unarchivedValues(again, allowed, std::move(copies));
    FUZZ_CHECK(reread.has_value());
    const auto back = XPCObjectCast<KSAUInitialState>(reread->at(0));
    FUZZ_CHECK(back && back->remotePortName() == state->remotePortName() &&
               (back->latency() == state->latency() || (std::isnan(back->latency()) && std::isnan(state->latency()))) &&
               back->defaultParameterValues() == state->defaultParameterValues() &&
               back->initialParameterValues() == state->initialParameterValues() &&
               // Compared as written: a NaN in the settings is never equal to itself.
               PropertyListSerialization::dataWithPropertyList(back->settings(), PropertyListFormat::Binary) ==
                   PropertyListSerialization::dataWithPropertyList(state->settings(), PropertyListFormat::Binary) &&
               back->factoryPresets() == state->factoryPresets() &&
               back->parameterTree()->allParameters().size() == state->parameterTree()->allParameters().size());
    return 0;
}
