/*
 * Passes what an address resolver finds to the handler, as a dictionary with one name or as an
 * error with an empty dictionary.
 */
#include "virirez/FNBonjourNameFinder.h"

#include "dnssd/AddressResolver.h"

FNBonjourNameFinder::FNBonjourNameFinder(Handler handler) : mHandler(std::move(handler))
{
}

// Defined here because deleting the resolver needs its complete type, which the header only
// declares.
FNBonjourNameFinder::~FNBonjourNameFinder() = default;

void FNBonjourNameFinder::findNamesForAddress(const QByteArray &socketAddress)
{
    mResolver = std::make_unique<dnssd::AddressResolver>(socketAddress, [this](const QString &name, const ErrorOr &error) {
        if (!mHandler)
            return;
        if (error)
            mHandler({}, error);
        else
            mHandler({{FNBonjourNameFinderDomainKey, name}}, std::nullopt);
    });
}

void FNBonjourNameFinder::stop()
{
    if (mResolver)
        mResolver->stop();
}
