// What the speaker collection reads of a record from the network before it uses it: the name,
// the port and the TXT record are checked against their bounds, and the merge key, the model test
// and the Cast group test are read from what passed. Nothing a record says crashes them, a record
// out of bounds is refused, and the merge key stays within its bounds whatever the TXT says.
//
// Input: one or more records, each a service name up to a line feed, two bytes of port (big
// endian, then one byte that makes it out of range when odd), two bytes of TXT length (big
// endian) and that many bytes of TXT record in wire form.

#include "FuzzSupport.h"

#include "speakers/ASDSpeakerCabinet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    while (input.remaining() > 0) {
        const QByteArray nameBytes = input.line();
        const QString name = QString::fromUtf8(nameBytes);
        int port = (input.byte() << 8) | input.byte();
        if (input.byte() & 1)
            port = port * 2 - 65536; // from -65536 to 65534
        const size_t length = (size_t(input.byte()) << 8) | input.byte();
        const QByteArray txt = input.bytes(length * 4); // up to 256 KiB

        const std::optional<ASDTXTRecord> checked = ASDSpeakerCabinet::checkedTXTRecord(name, port, txt);
        if (!checked)
            continue;
        FUZZ_CHECK(!name.isEmpty() && name.toUtf8().size() <= 63);
        FUZZ_CHECK(port >= 0 && port <= 65535);
        FUZZ_CHECK(txt.size() <= 8192);

        const QString uniqueID = ASDSpeakerCabinet::uniqueIDForServiceWithName(name, port, *checked);
        FUZZ_CHECK(!uniqueID.isEmpty());
        // Either the device's key or the name and port: never longer than the larger of the two.
        FUZZ_CHECK(uniqueID.toUtf8().size() <= std::max<qsizetype>(128, name.toUtf8().size() + 6));
        if (!checked->contains(QStringLiteral("pk")))
            FUZZ_CHECK(uniqueID == QStringLiteral("%1-%2").arg(name).arg(port));
        (void)ASDSpeakerCabinet::isProbablyMacOrHomePod(*checked);
        (void)ASDSpeakerCabinet::isChromecastGroupData(*checked);
    }
    return 0;
}
