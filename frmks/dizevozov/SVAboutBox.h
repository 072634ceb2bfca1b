#pragma once
/// The about box both applications show: the program's name and version, what it does, and the
/// libraries it is built on with the licence under which each reaches the user.

#include <QString>
#include <QStringList>

#include <memory>

class QMessageBox;

/// The licence under which the library of that name ("Qt 6", "OpenSSL 3", "libsodium", "GMP",
/// "FFmpeg's libavcodec", "Avahi", "PulseAudio's client library", "libsoxr", "libsecret",
/// "libplist", "Protocol Buffers", "lilv") reaches the user; empty for a library not known here.
QString SVLicenceOfLibrary(const QString &library);

/// A box titled "About NAME" that names the libraries the program links, each with its licence.
/// Not modal, so that the rest of the application stays usable; the caller keeps it and shows it
/// again on the next click.
std::unique_ptr<QMessageBox> SVMakeAboutBox(const QString &applicationName, const QString &version,
                                            const QString &summary, const QStringList &libraries);
