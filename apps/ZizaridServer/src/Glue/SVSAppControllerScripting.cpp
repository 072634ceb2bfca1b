// What scripts read of the receiving application: whether it receives, and the track it shows
// (its words and its artwork), from the linked sender when it says and no other sender's session
// plays, else from the session.

#include "Glue/SVSAppController.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSTrackInfo.h"

#include <QImage>

namespace {

/// The sender's value when there is one, else the session's, else empty.
QString trackValue(const std::shared_ptr<SVSZizaridClientInterface> &zizarid, const std::shared_ptr<SVSConnection> &connection,
                   QString SVSSenderMetadata::*senderValue, const QString &(SVSTrackInfo::*sessionValue)() const)
{
    if (zizarid) {
        const SVSSenderMetadata metadata = zizarid->currentMetadata();
        if (metadata.isTrackMetadataAvailable && !(metadata.*senderValue).isEmpty())
            return metadata.*senderValue;
    }
    if (connection)
        if (const auto track = connection->daapTrackInfo())
            return ((*track).*sessionValue)();
    return QString();
}

} // namespace

std::shared_ptr<SVSZizaridClientInterface> SVSAppController::linkedSenderShown() const
{
    return showsLinkedSenderTrack() ? mZizaridManager->currentZizarid() : nullptr;
}

QString SVSAppController::trackTitle() const
{
    return trackValue(linkedSenderShown(), mCurrentConnection, &SVSSenderMetadata::trackTitle, &SVSTrackInfo::title);
}

QString SVSAppController::artist() const
{
    return trackValue(linkedSenderShown(), mCurrentConnection, &SVSSenderMetadata::artist, &SVSTrackInfo::artist);
}

QString SVSAppController::album() const
{
    return trackValue(linkedSenderShown(), mCurrentConnection, &SVSSenderMetadata::album, &SVSTrackInfo::album);
}

QImage SVSAppController::artworkImage() const
{
    QImage art;
    if (const auto zizarid = linkedSenderShown()) {
        const SVSSenderMetadata metadata = zizarid->currentMetadata();
        if (metadata.isTrackMetadataAvailable)
            art = metadata.albumArt;
    }
    if (art.isNull() && mCurrentConnection)
        art = mCurrentConnection->daapTrackArt();
    return art;
}

QByteArray SVSAppController::artwork() const
{
    return mArtworkData.dataFor(artworkImage());
}

void SVSAppController::artworkMayHaveChanged()
{
    mArtworkData.dataFor(artworkImage());
}
