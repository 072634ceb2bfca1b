// A client's datagram on its way into the host service: the frame, the arguments of whichever
// host-side protocol declares its selector, and the host's reading of them (registration
// request, insets, launch context, processor values). Anything must be read or refused without
// a crash, and what is taken must be in range.

#include "FuzzSupport.h"

#include "HostService/ZedarezeHostArguments.h"
#include "HostService/ZedarezeHostService.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUHostLaunchContext.h"
#include "xpc/XPCFrame.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <cmath>

// Feeds one input through the steps a client's message takes: parse the frame, find the selector
// in each of the three host-side interfaces, unarchive the body against that method's argument
// types, then hand the values to the host's own readers. A refusal at any step is a normal outcome
// and ends that path quietly. FUZZ_CHECK guards only what a reader accepted. Three selectors have
// checks of their own; the arguments of the others go one by one through the number, uint32 and
// channels readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A static initialiser runs once per process, so the service is created on the first input
    // only and its result is dropped.
    static const bool classes = [] {
        ZedarezeHostService::create();
        return true;
    }();
    (void)classes;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    Error error;
    const std::optional<XPCFrame> frame = XPCFrame::parse(bytes, size, &error);
    if (!frame)
        return 0;
    for (const auto &interface : {ZedarezeHostXPCInterface(), ZedarezeHostProcessorXPCInterface(),
                                  ZedarezeHostViewControllerXPCInterface()}) {
        const XPCMethod *method = interface->method(frame->selector);
        if (!method)
            continue;
        const std::optional<QVariantList> values = XPCKeyedUnarchiver::unarchivedValues(frame->body, method->arguments, {});
        if (!values)
            continue;
        // The branches below index the values by position, so the count has to match the
        // declaration first.
        FUZZ_CHECK(values->size() == method->arguments.size());
        const QString &selector = frame->selector;
        if (selector == QLatin1String("registerWithRegistration:rate:channels:settings:completion:")) {
            if (const auto request = ZedarezeHostService::registrationRequest(*values)) {
                FUZZ_CHECK(request->registration && !request->registration->uuid().isEmpty());
                // NaN fails both comparisons, so a rate that is not a number would trip this check
                // too.
                FUZZ_CHECK(request->rate >= 1 && request->rate <= 1e6);
                FUZZ_CHECK(request->channels >= 1 && request->channels <= 64);
            }
        } else if (selector == QLatin1String("viewControllerForRegistrationWithRegistration:insets:completion:")) {
            if (const auto insets = KSAUInsetsFromWire(values->at(1)))
                FUZZ_CHECK(std::isfinite(insets->left()) && std::isfinite(insets->top()) && std::isfinite(insets->right())
                           && std::isfinite(insets->bottom()));
        } else if (selector == QLatin1String("applyLaunchContextWithEncodedLaunchContext:")) {
            // A context that could be decoded must also be encodable again; the two texts are not
            // compared.
            if (const auto context = KSAUHostLaunchContext::initWithEncodedValue(values->at(0).toString()))
                FUZZ_CHECK(context->encodedValue().has_value());
        } else {
            for (const QVariant &value : *values) {
                if (const auto number = ZedarezeHostArguments::number(value))
                    FUZZ_CHECK(std::isfinite(*number));
                // A double holds every 32-bit integer exactly, so both readers must agree: 7 has
                // to read as 7.0. If number() refuses what uint32() took, the -1 fallback cannot
                // equal an unsigned value and the check fails.
                if (const auto address = ZedarezeHostArguments::uint32(value))
                    FUZZ_CHECK(double(*address) == ZedarezeHostArguments::number(value).value_or(-1));
                if (ZedarezeHostArguments::channels(value))
                    FUZZ_CHECK(*ZedarezeHostArguments::channels(value) <= 64);
            }
        }
    }
    return 0;
}
