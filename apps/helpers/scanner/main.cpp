// ZedarezeScanner: lists every installed audio component as one keyed archive on standard output.
// It runs apart from whoever asks, so that reading hundreds of plugin bundles costs the caller
// nothing but a pipe; it reads only bundle data, never a plugin's code.

#include "audiocomponent/AudioComponent.h"
#include "audiocomponent/AudioComponentCodes.h"
#include "audiocomponent/AudioComponentName.h"
#include "foundation/KeyedArchiver.h"

#include <QVariantList>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

const QString kUnknownVendor = QStringLiteral("Unknown Vendor");
const QString kUnknownUnit = QStringLiteral("Unknown Unit");

QVariantMap componentInfo(AudioComponent component, const AudioComponentDescription &d)
{
    const QString uid = audiocomponent::componentIdentifier(d);
    QString vendor = kUnknownVendor;
    QString name = kUnknownUnit;
    QString fullName;
    if (AudioComponentCopyName(component, &fullName) == noErr && !fullName.isNull()) {
        const AudioComponentNameParts parts = AudioComponentSplitName(fullName);
        vendor = parts.vendor.value_or(kUnknownVendor);
        name = parts.name;
    }
    return {{QStringLiteral("uid"), uid},
            {QStringLiteral("vendor"), vendor},
            {QStringLiteral("name"), name},
            {QStringLiteral("isV3"), (d.componentFlags & kAudioComponentFlag_IsV3AudioUnit) != 0}};
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // There is no registrar process here to restart: each run reads the plugin folders afresh,
    // which is what a restarted registrar would give. The argument is accepted all the same.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kill-registrar") == 0)
            AudioComponentRegistryReload();
    }

    QVariantList components;
    const AudioComponentDescription any{};
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        AudioComponentDescription d;
        if (AudioComponentGetDescription(c, &d) != noErr)
            continue;
        components.append(componentInfo(c, d));
    }
    const QByteArray archive = KeyedArchiver::archivedDataWithRootObject(components);
    if (archive.isEmpty())
        return 1;
    return writeAll(STDOUT_FILENO, archive) ? 0 : 1;
}
