#pragma once
/// Artwork that another program names by address, loaded without holding up the thread that asks
/// (the main thread): a regular local file or an http(s) address, no larger than
/// TMTrackInformation::maxArtworkBytes, within a time-out, and kept only when it decodes as an
/// image. Anything else (another scheme, a pipe or device, a larger body, a late answer) loads as
/// nothing. Another program chose the address: nothing about it is trusted.

#include <QByteArray>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class TMTrackInfoGrabber;
class TMTrackInformation;

class TMArtworkLoader
{
public:
    /// Runs once per load on the loader's thread: the image file's bytes, or null for nothing.
    using Completion = std::function<void(const QByteArray &artwork)>;

    explicit TMArtworkLoader(double timeoutSeconds);
    ~TMArtworkLoader();
    TMArtworkLoader(const TMArtworkLoader &) = delete;
    TMArtworkLoader &operator=(const TMArtworkLoader &) = delete;

    /// Whether an address can be loaded at all: a local file or http(s).
    static bool isLoadableURL(const QUrl &url);

    /// A regular file's bytes when it holds at most `maxBytes`; null for anything else (a pipe, a
    /// device, a folder, a larger file, one that cannot be read). Never waits for a pipe's writer.
    static QByteArray readRegularFile(const QString &path, qsizetype maxBytes);

    /// Starts loading `url`; `completion` runs later (never before this returns), unless the load
    /// is cancelled or the loader goes first.
    void load(const QUrl &url, Completion completion);
    /// Loads `url`, then has `grabber` post `info` with the artwork (without, when none loaded),
    /// unless the grabber has stopped or gone by then.
    void loadArtworkAndPost(const QUrl &url, const TMTrackInformation &info, const std::weak_ptr<TMTrackInfoGrabber> &grabber);
    /// Drops every load under way: none of their completions runs.
    void cancel();

    double timeout() const { return m_timeout; }
    void setTimeout(double seconds) { m_timeout = seconds; }

private:
    struct Load;
    void loadFile(const QString &path, const std::shared_ptr<Load> &load);
    void loadHTTP(const QUrl &url, const std::shared_ptr<Load> &load);

    double m_timeout;
    std::shared_ptr<int> m_guard; // loads hold it weakly: replaced on cancel, gone with the loader
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::vector<std::weak_ptr<Load>> m_loads;
};
