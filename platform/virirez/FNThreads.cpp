#include "virirez/FNThreads.h"

#include "foundation/DispatchQueue.h"
#include "foundation/RunLoop.h"

#include <pthread.h>

bool FNThreadSetRealtime()
{
    return DispatchQueue::setCurrentThreadRealTime();
}

void ks_setThreadName(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    // Linux keeps 15 bytes. Our queue names are reverse-DNS ("com.rizudoza.CWRTPTransmitter"),
    // alike at the front, so a long name keeps its last component, which tells threads apart.
    if (bytes.size() > 15) {
        const qsizetype dot = bytes.lastIndexOf('.');
        if (dot >= 0 && dot + 1 < bytes.size())
            bytes = bytes.mid(dot + 1);
    }
    if (bytes.size() > 15) {
        qsizetype cut = 15;
        // Step back over continuation bytes so the cut falls between characters.
        while (cut > 0 && (quint8(bytes[cut]) & 0xC0) == 0x80)
            --cut;
        bytes.truncate(cut);
    }
    pthread_setname_np(pthread_self(), bytes.constData());
}

void FNRunAfterDelay(std::function<void()> block, double seconds)
{
    if (block)
        RunLoop::main().performAfterDelay(seconds, std::move(block));
}
