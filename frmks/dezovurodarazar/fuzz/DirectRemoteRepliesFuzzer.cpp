// A sender's replies as the direct remote-control client reads them: the success and error of a
// reverse connect or remote command, the source metadata with its Base64 images, and the
// remote-command capabilities. Whatever the sender sends, each reader answers in its own terms:
// an error or none, metadata whose text keys are texts, flags numbers and images decoded
// images, or capabilities whose commands come only with the Dodovevazu entry.
//
// Input: the reply's "data" as the JSON of a frame.

#include "FuzzSupport.h"

#include "dezovurodarazar/remote/SVSDodovevazuRemoteConnectionClient.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/JSONSerialization.h"
#include "foundation/PropertyListValues.h"

#include <QImage>


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using Client = SVSDodovevazuRemoteConnectionClient;
    const QVariant reply = JSONSerialization::JSONObjectWithData(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));

    const std::optional<Error> error = Client::errorForSuccessReply(reply);
    const QVariant success = reply.toMap().value(SVDodovevazuSuccessKey);
    FUZZ_CHECK(!error == (propertyListIsNumber(success) && success.toBool()));
    if (error)
        FUZZ_CHECK(error->code() == SVSDodovevazuRemoteConnectionClientErrorSenderRefused || error->code() == 10005);

    const auto metadata = Client::metadataFromReply(reply);
    if (const QVariantMap *values = std::get_if<QVariantMap>(&metadata)) {
        for (const QString &key : {SVDodovevazuTitleMetadata, SVDodovevazuArtistMetadata, SVDodovevazuAlbumMetadata,
                                   SVDodovevazuBundleidMetadata, SVDodovevazuSourceNameMetadata,
                                   SVDodovevazuMachineModelMetadata, SVDodovevazuMachineNameMetadata})
            FUZZ_CHECK(!values->contains(key) || values->value(key).typeId() == QMetaType::QString);
        for (const QString &key : {SVDodovevazuRemoteControlAvailableMetadata, SVDodovevazuTrackMetadataAvailableMetadata})
            FUZZ_CHECK(!values->contains(key) || propertyListIsNumber(values->value(key)));
        for (const QString &key : {SVDodovevazuIconMetadata, SVDodovevazuMachineIconMetadata,
                                   SVDodovevazuMachineIconAndScreenshotMetadata, SVDodovevazuAlbumArtMetadata})
            FUZZ_CHECK(!values->contains(key) || !values->value(key).value<QImage>().isNull());
    } else {
        FUZZ_CHECK(std::get<Error>(metadata).is(SVDodovevazuRemoteConnectionErrorDomain, 10005));
    }

    const Client::RemoteCommandCapabilities capabilities = Client::capabilitiesFromReply(reply);
    FUZZ_CHECK(capabilities.cwrSupported || capabilities.commands.isEmpty());
    return 0;
}
