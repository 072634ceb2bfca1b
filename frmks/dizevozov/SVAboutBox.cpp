/*
 * Puts together the text of an about box from a program's name, version, summary and library
 * names. SVMakeAboutBox looks up each library through SVLicenceOfLibrary, joins the results into
 * one sentence and returns the box without showing it. The licence table is constant, so a program
 * that links a new library needs an entry there before it passes the name.
 */
#include "SVAboutBox.h"

#include "foundation/Assert.h"

#include <QCoreApplication>
#include <QHash>
#include <QMessageBox>
#include <QStringList>

namespace {
// Free functions have no tr() of their own; this keeps all the box's strings in one translation
// context.
QString trAbout(const char *text)
{
    return QCoreApplication::translate("SVAboutBox", text);
}
} // namespace

QString SVLicenceOfLibrary(const QString &library)
{
    // Built on the first call and kept. Keys must match exactly, including case and version: "qt
    // 6" finds nothing and gives an empty string.
    static const QHash<QString, QString> licences{
        {QStringLiteral("Qt 6"), QStringLiteral("LGPL 3")},
        {QStringLiteral("OpenSSL 3"), QStringLiteral("Apache 2.0")},
        {QStringLiteral("libsodium"), QStringLiteral("ISC")},
        {QStringLiteral("GMP"), QStringLiteral("LGPL 3")},
        {QStringLiteral("FFmpeg's libavcodec"), QStringLiteral("LGPL 2.1 or later")},
        {QStringLiteral("Avahi"), QStringLiteral("LGPL 2.1 or later")},
        {QStringLiteral("PulseAudio's client library"), QStringLiteral("LGPL 2.1 or later")},
        {QStringLiteral("libsoxr"), QStringLiteral("LGPL 2.1 or later")},
        {QStringLiteral("libsecret"), QStringLiteral("LGPL 2.1 or later")},
        {QStringLiteral("libplist"), QStringLiteral("LGPL 2.1 or later")},
        {QStringLiteral("Protocol Buffers"), QStringLiteral("BSD 3-Clause")},
        {QStringLiteral("lilv"), QStringLiteral("ISC")},
    };
    return licences.value(library);
}

std::unique_ptr<QMessageBox> SVMakeAboutBox(const QString &applicationName, const QString &version,
                                            const QString &summary, const QStringList &libraries)
{
    auto box = std::make_unique<QMessageBox>();
    box->setWindowTitle(trAbout("About %1").arg(applicationName));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::RichText);
    // The text is shown as rich text, so the name is escaped to keep a "&" or "<" in it from being
    // read as markup.
    box->setText(QStringLiteral("<b>%1</b><br>").arg(applicationName.toHtmlEscaped()) + trAbout("Version %1").arg(version));
    // The licences travel with the libraries: the box says which, and where their texts are.
    QStringList named;
    for (const QString &library : libraries) {
        const QString licence = SVLicenceOfLibrary(library);
        FN_ASSERT(!licence.isEmpty(), "a library without a known licence");
        named << QStringLiteral("%1 (%2)").arg(library, licence);
    }
    QString builtOn = named.join(QStringLiteral(", "));
    // The last entry is joined with "and": Qt 6, GMP and lilv give "Qt 6 (LGPL 3), GMP (LGPL 3)
    // and lilv (ISC)". A single entry stays as join left it.
    if (named.size() > 1)
        builtOn = QStringList(named.mid(0, named.size() - 1)).join(QStringLiteral(", ")) + trAbout(" and ") + named.last();
    box->setInformativeText(summary + QStringLiteral("<br><br>")
                            + trAbout("Built on %1. Their licence texts are installed with them under /usr/share/doc.").arg(builtOn));
    box->setStandardButtons(QMessageBox::Close);
    box->setModal(false);
    return box;
}
