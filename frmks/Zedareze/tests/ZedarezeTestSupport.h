#pragma once
// What the catalogue's tests share: a private home and configuration folder, plugin folders of
// their own, stand-in scanner programs and waiting on the main loop.

#include "Catalogue/KSAUDescriptor.h"

#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include <chrono>
#include <functional>

namespace zedareze::test {

/// HOME and XDG_CONFIG_HOME in a folder of the test's own, for as long as it lives; tests in
/// parallel never share the audio-unit defaults suite or presets folders.
class PrivateHome
{
public:
    PrivateHome();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

/// The amplifier of the swh set: the installed plugin the tests load where any effect will do.
inline const QString kSWHAmpURI = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");

/// The plugin bundles made for the tests: three-parts, blanks, nameless and aarch64.
QString fixtureBundles();
/// Points LV2_PATH at `folder`; call before anything reads the plugin registry.
void useLV2Path(const QString &folder);
/// Copies a folder and everything in it.
bool copyFolder(const QString &from, const QString &to);

/// The identifier the registry gives a plugin URI (the registry must know the plugin).
QString uidOfPlugin(const QString &uri);

/// A stand-in scanner: a shell script in `dir` that runs `body`. Answers its path.
QString writeScript(const QTemporaryDir &dir, const QString &name, const QString &body);
/// A stand-in scanner that prints the archive of `root` (after `delaySeconds`).
QString fakeScanner(const QTemporaryDir &dir, const QVariant &root, double delaySeconds = 0);

/// A scanned entry.
QVariantMap entry(const QString &uid, const QString &vendor = {}, const QString &name = {}, bool isV3 = false);

/// Spins the main loop until the predicate holds or the time is up; answers the predicate.
bool waitFor(const std::function<bool()> &predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30));

QStringList uids(const KSAUDescriptorList &units);

} // namespace zedareze::test
