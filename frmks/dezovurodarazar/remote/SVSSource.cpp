/*
 * Fills a new source from the now-playing values its connection already holds, so it has something
 * to show before the first metadata reply.
 */
#include "dezovurodarazar/remote/SVSSource.h"

#include "foundation/Assert.h"

SVSSource::SVSSource(std::shared_ptr<SVSDodovevazuRemoteConnectionClient> connection) : mConnection(std::move(connection))
{
    // The member is tested, not the parameter, because the move has left the parameter empty.
    FN_PARAMETER_ASSERT(mConnection != nullptr);
    mAppName = mConnection->nowplayingSourceName();
    mAppBundleID = mConnection->nowplayingBundleID();
    mMachineModel = mConnection->nowplayingMachineModel();
    mTrackInfo = SVSTrackInfo::trackInfoWithArtist(mConnection->nowplayingArtist(), mConnection->nowplayingAlbum(),
                                                   mConnection->nowplayingTitle());
}

QString SVSSource::description() const
{
    return QStringLiteral("<%1: %2; %3 on %4 (%5 / %6)>")
        .arg(QStringLiteral("SVSSource"), QStringLiteral("0x%1").arg(quintptr(this), 0, 16), mAppName, name(),
             mAppBundleID, mMachineModel);
}
