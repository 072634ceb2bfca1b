// zz-test-receiver: the receiver engine as a program, for trying a sender by hand inside the test
// environment. It listens on loopback, advertises itself, plays every session on the output asked
// for, and says on standard output what its owner hears (one line an event) until it is ended.
#include "ReceiverRunner.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSTrackInfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// The handler gets no context argument, so the pipe has to be global: onSignal writes to [1] and
// the notifier in main watches [0]. Both stay -1 until pipe() succeeds, which happens before the
// handlers are installed.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where Qt and stdio calls are not allowed but write() is. The byte's
// value means nothing; its arrival makes the read end readable, and the main loop then quits from
// ordinary code.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

// Flushes after each line because stdout is block-buffered when it goes to a pipe or a file, and a
// script reading it would otherwise see events late.
void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zz-test-receiver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("An AirPlay 1 receiver made of the receiver engine, on loopback."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("name"), QStringLiteral("The receiver's name."), QStringLiteral("name"), QStringLiteral("Zizarid Test Receiver")},
        {QStringLiteral("password"), QStringLiteral("The password senders must give."), QStringLiteral("password")},
        {QStringLiteral("key-file"), QStringLiteral("The receiver's RSA private key (PEM, mode 0600)."), QStringLiteral("path")},
        {QStringLiteral("output"), QStringLiteral("null, wav:PATH, device or device:SINK."), QStringLiteral("output"), QStringLiteral("null")},
        {QStringLiteral("port"), QStringLiteral("The first RTSP port tried."), QStringLiteral("port"), QStringLiteral("5000")},
    });
    parser.process(app);

    receiverrunner::ReceiverOptions options;
    options.name = parser.value(QStringLiteral("name"));
    options.password = parser.value(QStringLiteral("password"));
    options.rsaKeyFile = parser.value(QStringLiteral("key-file"));
    bool portOK = false;
    // toInt returns 0 for text that is no number, and 0 passes the range check below, so only
    // portOK tells "abc" from "0".
    options.port = parser.value(QStringLiteral("port")).toInt(&portOK);
    const auto output = receiverrunner::outputFromText(parser.value(QStringLiteral("output")));
    // Bad options exit with 2, a receiver that fails to start with 1.
    if (!output || !portOK || options.port < 0 || options.port > 65535) {
        std::fprintf(stderr, "zz-test-receiver: bad --output or --port\n");
        return 2;
    }
    options.output = *output;

    Error error;
    const auto runner = receiverrunner::ReceiverRunner::start(options, &error);
    if (!runner) {
        std::fprintf(stderr, "zz-test-receiver: %s\n", qUtf8Printable(error.debugDescription()));
        return 1;
    }
    say(QStringLiteral("listening %1 as %2").arg(runner->port()).arg(runner->serviceName()));

    // What the owner hears, as it changes.
    qsizetype tracks = 0, images = 0, volumes = 0;
    bool published = false, playing = false;
    QTimer poll;
    // Each counter holds how many entries of its list have been said, so a tick prints only the
    // new ones: with tracks at 2 and four entries seen, it prints entries 2 and 3 and ends at 4.
    // Events of one tick come out grouped by kind, not in order of arrival.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto &seen = runner->seen();
        for (; tracks < seen.tracks.size(); ++tracks)
            say(QStringLiteral("track %1").arg(seen.tracks[tracks] ? seen.tracks[tracks]->stringValue() : QString()));
        for (; images < seen.images.size(); ++images)
            say(QStringLiteral("artwork %1x%2").arg(seen.images[images].width()).arg(seen.images[images].height()));
        for (; volumes < seen.playbackVolumes.size(); ++volumes)
            say(QStringLiteral("volume %1").arg(double(seen.playbackVolumes[volumes])));
        if (!published && !runner->publishedName().isEmpty()) {
            published = true;
            say(QStringLiteral("published %1").arg(runner->publishedName()));
        }
        // A latch like `published`: the line appears once per run, for the first player seen, and
        // not again for later sessions.
        if (!playing && runner->playingPlayer()) {
            playing = true;
            say(QStringLiteral("playing"));
        }
    });
    poll.start(100);

    // SIGINT and SIGTERM end the receiver cleanly: the WAV output is written when it stops.
    if (::pipe(gSignalPipe) != 0)
        return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A signal that arrives before exec() is not lost: its byte waits in the pipe until the loop
    // first looks.
    QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] { QCoreApplication::quit(); });

    const int status = QCoreApplication::exec();
    // Stopped before the last line is printed, so whoever reads "stopped" knows that stop() has
    // returned.
    runner->stop();
    say(QStringLiteral("stopped"));
    return status;
}
