// A TXT record as any peer on the network may announce it, and socket addresses of any bytes: the
// browser window's text for them never crashes, starts a line with each key of the record,
// and shows only ASCII addresses, one a line.

#include "FuzzSupport.h"

#include "dnssd/NetService.h"
#include "zuruvur/NPServiceText.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const QString text = NPTXTRecordText(bytes);
    const TXTRecordDictionary dictionary = NetService::dictionaryFromTXTRecordData(bytes);
    if (dictionary.isEmpty()) {
        FUZZ_CHECK(text.isEmpty());
    } else {
        FUZZ_CHECK(text.endsWith(QLatin1Char('\n')));
        // Each key starts a line of its own.
        const QString lines = QLatin1Char('\n') + text;
        for (const QString &key : dictionary.keys())
            FUZZ_CHECK(lines.contains(QLatin1Char('\n') + key + QLatin1String(" = ")));
        FUZZ_CHECK(text.count(QLatin1Char('\n')) >= dictionary.size());
    }

    // The same bytes cut into socket addresses of 16 and 28 bytes.
    QList<QByteArray> addresses;
    for (qsizetype i = 0; i < bytes.size(); i += 16 + (i % 2) * 12)
        addresses << bytes.mid(i, 16 + (i % 2) * 12);
    const QString presented = NPAddressesText(addresses);
    FUZZ_CHECK(presented.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size() <= addresses.size());
    for (const QChar c : presented)
        FUZZ_CHECK(c.unicode() < 0x80);
    return 0;
}
