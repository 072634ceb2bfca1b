/*
 * Turns an application identifier into the object that reads its current track. The constructor
 * fills an ordered table of keys and sources; sourceForBundleId looks an identifier up there, and
 * grabberForSource turns the source's type and meta value into a grabber. An identifier with no
 * source falls through to a user's script and then to MPRIS. After construction the table is only
 * read, and starting a grabber is left to the caller.
 */
#include "vudoruza/TMTrackInfoFactory.h"

#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"
#include "vudoruza/TMDjayTrackInfoGrabber.h"
#include "vudoruza/TMApplicationScriptGrabbers.h"
#include "vudoruza/TMMPRISTrackInfoGrabber.h"
#include "vudoruza/TMMegaSegTrackInfoGrabber.h"
#include "vudoruza/TMNowPlayingTrackInfoGrabber.h"
#include "vudoruza/TMSpotifyTrackInfoGrabber.h"
#include "vudoruza/Vudoruza.h"

#include "virirez/FNDebugCenter.h"
#include "virirez/FNDesktopEntry.h"
#include "virirez/FNSystem.h"

#include <QDir>
#include <QRegularExpression>

#include <functional>
#include <map>

namespace {

using GrabberMaker = std::function<std::shared_ptr<TMTrackInfoGrabber>(const QString &bundleID)>;

/// A grabber class of ours, made with the identifier asked for.
template<typename Grabber>
GrabberMaker made()
{
    return [](const QString &bundleID) -> std::shared_ptr<TMTrackInfoGrabber> { return std::make_shared<Grabber>(bundleID); };
}

/// A grabber class of the framework's own, made without the identifier it was asked for.
template <class Grabber>
GrabberMaker grabberClass()
{
    return [](const QString &) -> std::shared_ptr<TMTrackInfoGrabber> { return Grabber::init(); };
}

/// The grabber classes, by name. The players of this system answer over MPRIS, read by the
/// framework's own player queries in the helper or here in the process; the classes of
/// applications that only exist elsewhere are absent, so their entries make no grabber.
const std::map<QString, GrabberMaker> &grabberClasses()
{
    // Built once, at the first call. A key must be spelled exactly like the meta value of its
    // class source, since grabberForSource finds it by that name.
    static const std::map<QString, GrabberMaker> classes = {
        {QStringLiteral("TMiTunesTrackInfoGrabber"), grabberClass<TMiTunesTrackInfoGrabber>()},
        {QStringLiteral("TMMusicTrackInfoGrabber"), grabberClass<TMMusicTrackInfoGrabber>()},
        {QStringLiteral("TMVLCTrackInfoGrabber"), grabberClass<TMVLCTrackInfoGrabber>()},
        {QStringLiteral("TMSpotifyTrackInfoGrabber"), made<TMSpotifyTrackInfoGrabber>()},
        {QStringLiteral("TMDjayTrackInfoGrabber"), made<TMDjayTrackInfoGrabber>()},
        {QStringLiteral("TMMegaSegTrackInfoGrabber"), made<TMMegaSegTrackInfoGrabber>()},
        // The receiving application: a user's script, else its own scripting object on the bus.
        {QStringLiteral("TMDezovurOdarazarInfoGrabber"), grabberClass<TMDezovurOdarazarInfoGrabber>()},
    };
    return classes;
}

/// The bus names browsers publish their media sessions under (Chromium's family shares one).
QStringList browserBusNames(const QString &browserID)
{
    // The last dotted part in lower case: com.google.Chrome gives chrome, and so the names
    // chromium and chrome, while com.apple.Safari gives only safari.
    const QString last = browserID.section(QLatin1Char('.'), -1).toLower();
    if (last == QLatin1String("chrome") || last == QLatin1String("vivaldi") || last == QLatin1String("chromium"))
        return {QStringLiteral("chromium"), last};
    return {last};
}

QString homeRelative(const QString &relative)
{
    // cleanPath only tidies the text; the file need not exist.
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + relative);
}

} // namespace

// Order matters: in the pattern pass the first matching entry wins, so a broad pattern placed
// early would hide later keys. The last argument of each entry holds its capability bits: 3 is
// both, 2 only TMTrackInfoCapability2, 1 only TMTrackInfoCapability1.
TMTrackInfoFactory::TMTrackInfoFactory()
{
    using S = TMTrackInfoSource;
    const auto add = [this](const QString &key, uint64_t type, const QString &meta, uint64_t capabilities) {
        m_trackProviders.emplace_back(key, S::sourceWithType(type, meta, capabilities));
    };
    add(FNBundleIDForiTunes(), S::TMTrackInfoSourceTypeClass, QStringLiteral("TMiTunesTrackInfoGrabber"), 3);
    add(FNBundleIDForMusic(), S::TMTrackInfoSourceTypeClass, QStringLiteral("TMMusicTrackInfoGrabber"), 3);
    add(QStringLiteral("org.videolan.vlc"), S::TMTrackInfoSourceTypeClass, QStringLiteral("TMVLCTrackInfoGrabber"), 3);
    add(QStringLiteral("com.rizudoza.DezovurOdarazar"), S::TMTrackInfoSourceTypeClass, QStringLiteral("TMDezovurOdarazarInfoGrabber"), 3);
    add(QStringLiteral("com.spotify.client"), S::TMTrackInfoSourceTypeClass, QStringLiteral("TMSpotifyTrackInfoGrabber"), 3);
    for (const char *browser : {"com.google.Chrome", "com.apple.Safari", "com.vivaldi.Vivaldi"})
        add(QLatin1String(browser), S::TMTrackInfoSourceTypeBrowser, QLatin1String(browser), 3);
    for (const char *scripted :
         {"com.brenwickolds.Hermes", "com.audirvana.Audirvana", "com.catpigstudios.Radium", "com.catpigstudios.Radium3",
          "com.coppertino.Vox", "com.iktm.Sonora", "com.ilabs.PandorasBox", "com.industriousone.Musicality",
          "com.pelsoriven.downcast.mac", "com.mog.desktop", "com.pixiapps.ecoute", "com.rdio.desktop", "com.RealNetworks.RealPlayer",
          "com.sajidanwar.Radiant-Player", "com.sleazyweasel.MuseController", "com.swinsian.Swinsian", "com.vemedio.osx.Instacast",
          "fm.last.Scrobbler", "com.rizudoza.ZizaridVideoPlayer", "com.industriousone.PandoraMusicality"})
        add(QLatin1String(scripted), S::TMTrackInfoSourceTypeScript, QLatin1String(scripted), 3);
    // Written as patterns: this one takes net.algoriddim.djay as well as com.algoriddim.djay. The
    // escaped dots are literal, while the dots in the plain keys match any character when those
    // are tried as patterns.
    add(QStringLiteral("(net|com)\\.algoriddim\\..*"), S::TMTrackInfoSourceTypeClass, QStringLiteral("TMDjayTrackInfoGrabber"), 2);
    add(QStringLiteral("com\\.fidelitymedia\\..*"), S::TMTrackInfoSourceTypeClass, QStringLiteral("TMMegaSegTrackInfoGrabber"), 2);
    using N = TMNowPlayingTrackInfoGrabber;
    add(QStringLiteral("com.treasurebox.gear"), S::TMTrackInfoSourceTypeNowPlayingFile, N::nowPlayingPath_TreasureBoxGear(), 2);
    add(QStringLiteral("com.macinmind.radiologikdj"), S::TMTrackInfoSourceTypeNowPlayingFile, N::nowPlayingPath_RadioLogik(), 2);
    add(QStringLiteral("com.wildbits.askthedj"), S::TMTrackInfoSourceTypeNowPlayingFile, N::nowPlayingPath_AskTheDJ(), 2);
    const QString mix16 = homeRelative(QStringLiteral("Music/Dovovuzoraz/mix16_nowplaying.txt"));
    add(QStringLiteral("com.tollarin.MiX16-PRO-Free"), S::TMTrackInfoSourceTypeNowPlayingFile, mix16, 2);
    add(QStringLiteral("com.tollarin.MiX16-PRO"), S::TMTrackInfoSourceTypeNowPlayingFile, mix16, 2);
    add(QStringLiteral("com.rizudoza.vintrel"), S::TMTrackInfoSourceTypeNowPlayingFile, N::nowPlayingPath_Vintrel(), 2);
    // With only bit 1 set, supportsBundleId answers false for these two when
    // TMTrackInfoCapability2 is asked for.
    add(QStringLiteral("com.apple.quicktimeplayer"), S::TMTrackInfoSourceTypeScript, QStringLiteral("com.apple.quicktimeplayer"), 1);
    add(QStringLiteral("com.apple.QuickTimePlayerX"), S::TMTrackInfoSourceTypeScript, QStringLiteral("com.apple.QuickTimePlayerX"), 1);
}

// Two passes, so that an exact key wins over a pattern standing earlier in the table. The first
// pass heeds case: com.spotify.Client equals no key there and is found in the second, through
// com.spotify.client.
std::shared_ptr<TMTrackInfoSource> TMTrackInfoFactory::sourceForBundleId(const QString &bundleID) const
{
    if (bundleID.isEmpty())
        return nullptr;
    for (const auto &[key, source] : m_trackProviders) {
        if (key == bundleID)
            return source;
    }
    for (const auto &[key, source] : m_trackProviders) {
        // The added $ keeps a key from taking a longer identifier that merely begins with it:
        // com.catpigstudios.Radium does not match com.catpigstudios.radium3, which goes on to the
        // Radium3 key. The start is not anchored, so other text may stand in front of the key.
        const QRegularExpression pattern(key + QLatin1Char('$'),
                                         QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
        if (pattern.isValid() && pattern.match(bundleID).hasMatch())
            return source;
    }
    return nullptr;
}

// The type decides how meta is read: as a class name, browser identifier, file path or script
// identifier. bundleID is used only for classes and browsers, so a caller with a file may pass an
// empty one. An unknown type or class name gives null.
std::shared_ptr<TMTrackInfoGrabber> TMTrackInfoFactory::grabberForSource(const TMTrackInfoSource &source, const QString &bundleID) const
{
    switch (source.sourceType()) {
    case TMTrackInfoSource::TMTrackInfoSourceTypeClass: {
        const auto &classes = grabberClasses();
        const auto it = classes.find(source.meta());
        return it == classes.end() ? nullptr : it->second(bundleID);
    }
    // Both identifiers go into the match, since one found through the pattern pass may differ in
    // case from the table's.
    case TMTrackInfoSource::TMTrackInfoSourceTypeBrowser:
        // Browsers publish their media sessions over MPRIS themselves: no go-between needed.
        return std::make_shared<TMMPRISTrackInfoGrabber>(bundleID, MPRISPlayerMatch{{bundleID, source.meta()}, browserBusNames(source.meta())});
    case TMTrackInfoSource::TMTrackInfoSourceTypeNowPlayingFile:
        return TMNowPlayingTrackInfoGrabber::grabberWithFilePath(source.meta(), true);
    // The table's spelling is passed on, not the caller's: com.apple.QuickTimePlayer becomes
    // com.apple.quicktimeplayer.
    case TMTrackInfoSource::TMTrackInfoSourceTypeScript:
        return TMAppleScriptTrackInfoGrabber::initWithBundleId(source.meta());
    default:
        return nullptr;
    }
}

// The way is chosen by whether a source exists, not by whether it yields a grabber: when the table
// knows the identifier but its source gives null, the result is null and neither the user's script
// nor MPRIS is tried.
std::shared_ptr<TMTrackInfoGrabber> TMTrackInfoFactory::grabberForBundleId(const QString &bundleID) const
{
    std::shared_ptr<TMTrackInfoGrabber> grabber;
    if (const auto source = sourceForBundleId(bundleID))
        grabber = grabberForSource(*source, bundleID);
    else if (TMAppleScriptTrackInfoGrabber::externalScriptURLForBundleId(bundleID).isValid())
        grabber = TMAppleScriptTrackInfoGrabber::initWithBundleId(bundleID);
    else if (!bundleID.isEmpty() && FNDesktopEntryForID(bundleID))
        grabber = TMMPRISTrackInfoGrabber::grabberForDesktopEntry(bundleID);
    FN_DEBUG_LOG(TMVudoruzaDebugChannel, "Creating grabber (%s) for: %s", grabber ? qUtf8Printable(grabber->description()) : "(null)",
                 qUtf8Printable(bundleID));
    return grabber;
}

// Wraps the path in a temporary source, so that the file takes the same branch of grabberForSource
// as the table's files. PreferLocalFile drops the scheme of a file URL and leaves a plain path
// such as /tmp/now.txt.
std::shared_ptr<TMTrackInfoGrabber> TMTrackInfoFactory::grabberForNowPlayingFileAtPath(const QUrl &url) const
{
    const auto source = TMTrackInfoSource::sourceWithType(TMTrackInfoSource::TMTrackInfoSourceTypeNowPlayingFile,
                                                          url.toString(QUrl::PreferLocalFile), TMTrackInfoSource::TMTrackInfoCapability2);
    std::shared_ptr<TMTrackInfoGrabber> grabber = grabberForSource(*source, QString());
    FN_DEBUG_LOG(TMVudoruzaDebugChannel, "Creating grabber (%s) for: %s", grabber ? qUtf8Printable(grabber->description()) : "(null)",
                 qUtf8Printable(url.toString()));
    return grabber;
}

// Makes a grabber just to learn whether one can be made, and lets it go unstarted. Only the table
// counts: an application that grabberForBundleId would read through a user's script or MPRIS alone
// gives false. A capability of 0 asks for no bits, so any source passes that test.
bool TMTrackInfoFactory::supportsBundleId(const QString &bundleID, uint64_t capability) const
{
    if (bundleID.isEmpty())
        return false;
    const auto source = sourceForBundleId(bundleID);
    return source && source->hasCapabilities(capability) && grabberForSource(*source, bundleID) != nullptr;
}
