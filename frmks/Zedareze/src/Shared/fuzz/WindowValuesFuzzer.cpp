// Window values and events as a host service's message brings them: anything must decode to a value or be
// refused without a crash, and a value that decodes must write back and read to an equal one.

#include "FuzzSupport.h"

#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Shared/KSAUValueCoding.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "xpc/UnixPacketSocket.h"

#include <unistd.h>

namespace {

// Reads arbitrary bytes as one of four window classes, writes the result back, reads it again and
// compares the two. twoDescriptors supplies open sockets for whatever descriptors the bytes refer
// to, and reread does the second pass. The entry point then tries the classes in turn and compares
// the fields that must survive.
std::vector<UniqueFd> twoDescriptors()
{
    std::vector<UniqueFd> fds;
    for (int i = 0; i < 2; ++i) {
        UniqueFd a, b;
        // One end of each pair is kept. If a pair cannot be made, the input simply runs with fewer
        // descriptors.
        if (UnixPacketSocket::makePair(a, b))
            fds.push_back(std::move(a));
    }
    return fds;
}

std::optional<QVariantList> reread(const QVariantList &values, const QList<XPCClassSet> &allowed)
{
    std::vector<int> descriptors;
    const QByteArray body = XPCKeyedArchiver::archivedDataWithValues(values, &descriptors);
    FUZZ_CHECK(!body.isEmpty());
    // The archiver reports plain descriptor numbers, while the reader takes ownership of what it
    // is given. Duplicates keep the first values' descriptors from being closed through the second
    // ones.
    std::vector<UniqueFd> copies;
    for (int fd : descriptors)
        copies.emplace_back(::dup(fd));
    return XPCKeyedUnarchiver::unarchivedValues(body, allowed, std::move(copies));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KSAUForceLinkSwiftClasses();
    const XPCClassSet classes{KSAUClientWindowState::className, KSAUServiceWindowInitialState::className,
                              KSAUViewSizingPolicy::className, KSAUSecureEvent::className};
    const QList<XPCClassSet> allowed{classes};
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, allowed, twoDescriptors());
    // Bytes may be refused or decode to something other than an object; neither leaves anything to
    // compare.
    if (!values || values->at(0).typeId() != qMetaTypeId<XPCObjectRef>())
        return 0;
    const auto again = reread(*values, allowed);
    FUZZ_CHECK(again.has_value());
    const QVariant &first = values->at(0), &second = again->at(0);
    // The second value must cast to the same class as the first, so a change of class on the way
    // fails the check as well.
    if (const auto state = XPCObjectCast<KSAUClientWindowState>(first)) {
        const auto back = XPCObjectCast<KSAUClientWindowState>(second);
        FUZZ_CHECK(back && *back == *state);
    } else if (const auto policy = XPCObjectCast<KSAUViewSizingPolicy>(first)) {
        const auto back = XPCObjectCast<KSAUViewSizingPolicy>(second);
        FUZZ_CHECK(back && *back == *policy);
    } else if (const auto secure = XPCObjectCast<KSAUSecureEvent>(first)) {
        const auto back = XPCObjectCast<KSAUSecureEvent>(second);
        FUZZ_CHECK(back && back->data() == secure->data());
        // Whatever the bytes, reading them gives a marked record or nothing, and a record writes
        // back to one that reads the same.
        if (const auto event = secure->event()) {
            FUZZ_CHECK(event->isMarked());
            // The event is wrapped anew instead of reusing the received bytes, so this tests the
            // record's own writing and reading.
            const auto again = KSAUSecureEvent::secureEvent(*event)->event();
            FUZZ_CHECK(again && *again == *event);
        }
        (void)secure->description();
    } else if (const auto initial = XPCObjectCast<KSAUServiceWindowInitialState>(first)) {
        const auto back = XPCObjectCast<KSAUServiceWindowInitialState>(second);
        // The endpoint is checked only for being valid, not for equality, as the second reading
        // worked on duplicated descriptors. The sizing policies are compared by value, not by
        // pointer.
        FUZZ_CHECK(back && back->frame() == initial->frame() && back->windowID() == initial->windowID() &&
                   back->contextID() == initial->contextID() && back->endpoint().isValid() &&
                   *back->sizingPolicy() == *initial->sizingPolicy());
    }
    return 0;
}
