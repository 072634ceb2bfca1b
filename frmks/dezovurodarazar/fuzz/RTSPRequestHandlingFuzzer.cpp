// A sender's requests answered by the receiver's RTSP connection: framed by the reader, then
// authorised, checked against the session and handled (Transport, SDP with its key and IV,
// parameters, DAAP track information, artwork, Digest, Apple-Challenge). Every request gets
// one of the receiver's status codes, with its CSeq, and the state stays one of the three.
//
// Input: a byte of options (bit 0 a password, bit 1 the receiver key), then the bytes of the
// connection, as recorded from real senders.

#include "FuzzSessionSupport.h"
#include "FuzzSupport.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSRTSPConnection.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <set>

namespace {

/// A session that answers at once and keeps nothing, so that a long run does not grow.
class FuzzOwner : public SVSRTSPConnectionOwner
{
public:
    std::shared_ptr<SVSSocketCloseSignaler> signaler = SVSSocketCloseSignaler::signaler();

    std::shared_ptr<SVSSocketCloseSignaler> closeSignalerForConnectionComponent(SVSConnectionComponent &) override { return signaler; }
    void connectionComponentReceivedPacket(SVSConnectionComponent &) override {}
    void connectionComponentLogMessage(SVSConnectionComponent &, const QString &message) override
    {
        FUZZ_CHECK(!message.isEmpty());
    }
    bool connectionComponentIsLogging(SVSConnectionComponent &) override { return true; }
    void connectionComponentEncounteredError(SVSConnectionComponent &, const Error &) override {}
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &) override {}
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &) override { return true; }
    QString dodovevazuRemoteAuthToken() override { return QStringLiteral("fuzz-token"); }
    void rtspConnectionSetActiveRemoteID(SVSRTSPConnection &, const QString &, const QString &) override {}
    bool rtspConnectionSetControlPort(SVSRTSPConnection &, int control, int timing) override
    {
        FUZZ_CHECK(control >= 0 && control <= 65535 && timing >= 0 && timing <= 65535);
        return true;
    }
    void rtspConnectionSetDodovevazuRemotePort(SVSRTSPConnection &, int) override {}
    bool rtspConnectionGetServerPort(SVSRTSPConnection &, int *server, int *control, int *timing) override
    {
        *server = 6000;
        *control = 6001;
        *timing = 6002;
        return true;
    }
    void rtspConnectionSetClient(SVSRTSPConnection &, const std::shared_ptr<SVSRTSPClient> &client) override { FUZZ_CHECK(client); }
    void rtspConnectionSetAudioAESKey(SVSRTSPConnection &, const QByteArray &key) override { FUZZ_CHECK(key.size() <= 256 - 42); }
    void rtspConnectionSetAudioAESIV(SVSRTSPConnection &, const QByteArray &) override {}
    void rtspConnectionStateDidChange(SVSRTSPConnection &, int state) override { FUZZ_CHECK(state == 0 || state == 1 || state == 3); }
    void rtspConnectionSetDAAPTrackInfo(SVSRTSPConnection &, const std::shared_ptr<SVSTrackInfo> &track) override { FUZZ_CHECK(track); }
    void rtspConnectionSetMetadataImage(SVSRTSPConnection &, const QImage &) override {}
    void rtspConnectionSetParameter(SVSRTSPConnection &, const QString &name, const QString &value) override
    {
        FUZZ_CHECK(!value.isEmpty());
    }
    QString rtspConnectionValueForParameter(SVSRTSPConnection &, const QString &name) override
    {
        return name == QLatin1String("volume") ? QStringLiteral("-12.5") : QString();
    }
    void rtspConnectionRequestFlush(SVSRTSPConnection &) override {}
};

/// A small key, made once: the operations are the same for any size, and a small one is quick.
QVariantMap fuzzKey()
{
    static const QVariantMap key = [] {
        EVP_PKEY *pkey = EVP_RSA_gen(512);
        QVariantMap map;
        for (const auto &[name, param] : {std::pair{"n", OSSL_PKEY_PARAM_RSA_N}, std::pair{"d", OSSL_PKEY_PARAM_RSA_D},
                                          std::pair{"e", OSSL_PKEY_PARAM_RSA_E}}) {
            BIGNUM *number = nullptr;
            EVP_PKEY_get_bn_param(pkey, param, &number);
            char *hex = BN_bn2hex(number);
            map.insert(QString::fromLatin1(name), QString::fromLatin1(hex));
            OPENSSL_free(hex);
            BN_free(number);
        }
        EVP_PKEY_free(pkey);
        return map;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t options = input.byte();
    receiverfuzz::InputConnection stream(input.rest());
    FuzzOwner owner;
    // The connection owns its descriptor; reading goes through a duplicate of the pair's end.
    SVSRTSPConnection connection(stream.takeReadEnd(), &owner);
    if (options & 1)
        connection.setPassword(QStringLiteral("fuzz-password"));
    if (options & 2)
        connection.setRSAKey(fuzzKey());
    connection.setMACAddressSource([](uint8_t bytes[6]) {
        std::fill(bytes, bytes + 6, uint8_t(0x42));
        return true;
    });

    static const std::set<int> statuses{200, 401, 405, 454, 455, 456, 459, 500};
    SVSRTSPReader reader(stream.readEnd(), owner.signaler);
    for (;;) {
        Error error;
        const auto request = reader.readRequestError(&error);
        if (!request) {
            if (error.is(kSVSConnectionErrorDomain, SVSConnectionErrorBadRequest) && !reader.isBroken())
                continue;
            break;
        }
        const SVSRTSPResponseRef response = connection._processRequest(*request);
        FUZZ_CHECK(statuses.count(response->statusCode()) == 1);
        FUZZ_CHECK(response->CSeq() == request->CSeq());
        FUZZ_CHECK(response->data().startsWith("RTSP/1.0 "));
        const int state = connection.connectionState();
        FUZZ_CHECK(state == 0 || state == 1 || state == 3);
        FUZZ_CHECK((state == 0) == connection.sessionId().isEmpty());
    }
    return 0;
}
