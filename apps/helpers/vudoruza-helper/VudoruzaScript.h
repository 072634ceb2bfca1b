#pragma once
/// The script the helper runs: a query of the MPRIS players on the session bus, or a program
/// that prints the track as JSON. Either says, for each run, whether the application runs and
/// what it plays.

#include "scripting/MPRISPlayers.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class QProcess;
class QTimer;

/// What one run of a script gave.
struct VudoruzaScriptResult
{
    enum class Kind
    {
        NotRunning, ///< the application does not run (or, for a player query, says nothing)
        Succeeded, ///< `descriptor` is the result: a JSON object, or null when nothing plays
        Failed, ///< `error` says why
    };
    Kind kind = Kind::NotRunning;
    QByteArray descriptor;
    QVariantMap error;
};

class VudoruzaScript : public QObject
{
    Q_OBJECT
public:
    using Completion = std::function<void(const VudoruzaScriptResult &)>;

    /// The script at `path`, loaded; none (with the reason in `error`) when it cannot be.
    static std::unique_ptr<VudoruzaScript> scriptAtPath(const QString &path, QString *error);

    /// Runs the script for the application; `done` is called once on this thread, unless a run
    /// is still under way (then this one is skipped).
    virtual void run(const QString &bundleID, double interval, Completion done) = 0;

Q_SIGNALS:
    /// The application said something changed: worth a run now.
    void applicationDidChange();
};

/// A query of the MPRIS players: the first matching player's track, with its artwork when it
/// names a local image file.
class VudoruzaPlayerQuery : public VudoruzaScript
{
    Q_OBJECT
public:
    explicit VudoruzaPlayerQuery(MPRISPlayerMatch match);
    void run(const QString &bundleID, double interval, Completion done) override;

private:
    const MPRISPlayerMatch m_match;
    MPRISPlayers m_players;
    // The artwork of the last address: read once, not on every run.
    QString m_lastArtURL;
    QByteArray m_lastArtwork;
};

/// A program run with the bundle identifier as its argument: empty output means the application
/// does not run; otherwise its output must be JSON. A program that fails, prints too much or runs
/// longer than two intervals (ten seconds at least) gives an error.
class VudoruzaProgramScript : public VudoruzaScript
{
    Q_OBJECT
public:
    explicit VudoruzaProgramScript(QString path);
    ~VudoruzaProgramScript() override;
    void run(const QString &bundleID, double interval, Completion done) override;

private:
    void finish(const VudoruzaScriptResult &result);

    const QString m_path;
    std::unique_ptr<QProcess> m_process;
    QTimer *m_deadline = nullptr;
    QByteArray m_output;
    QByteArray m_errorOutput;
    bool m_outputTooLong = false;
    bool m_timedOut = false;
    Completion m_done;
};
