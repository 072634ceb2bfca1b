// One short run of the sending application's audio side without any window, for tests that need
// a second process on the same preferences: it makes the audio board from the stored "audioBoard"
// preference as the application does at launch, waits for its speakers, does what it is told,
// prints the speakers and quits as the application does (stored form written, then termination).
//
// audio_board_probe DOMAIN [wait ID] [volume ID VALUE] [hide ID]...
// Prints one line per speaker: "speaker TYPE VOLUME SYNCOFFSET LONGIDENTIFIER".

#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioBoard.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/SVDeviceSpeaker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cstdio>
#include <functional>

namespace {

std::shared_ptr<CWSpeaker> speakerWithIdentifier(CWSpeakerCabinet &cabinet, const QString &identifier)
{
    for (const auto &speaker : cabinet.allSpeakers()) {
        if (speaker->longIdentifier() == identifier)
            return speaker;
    }
    return nullptr;
}

bool runUntil(const std::function<bool()> &done, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty()) {
        std::fprintf(stderr, "usage: audio_board_probe DOMAIN [wait ID] [volume ID VALUE] [hide ID]...\n");
        return 2;
    }
    UserDefaults::setStandardUserDefaultsDomain(arguments[0]);
    CWPreferences &prefs = CWPreferences::sharedPrefs();

    CWAudioBoard::Environment environment;
    environment.watchSleep = false;
    const auto stored = prefs.audioBoardRepresentation();
    auto board = std::make_unique<CWAudioBoard>(stored ? QVariant(*stored) : QVariant(), environment);
    CWSpeakerCabinet &cabinet = *board->speakerCabinet();
    if (!runUntil([&] { return cabinet.localSpeaker() != nullptr; }, 10000)) {
        std::fprintf(stderr, "the initial speakers did not come\n");
        return 1;
    }

    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &command = arguments[i];
        if (command == QLatin1String("wait") && i + 1 < arguments.size()) {
            const QString identifier = arguments[++i];
            if (!runUntil([&] { return speakerWithIdentifier(cabinet, identifier) != nullptr; }, 20000)) {
                std::fprintf(stderr, "no speaker %s\n", qPrintable(identifier));
                return 1;
            }
        } else if (command == QLatin1String("volume") && i + 2 < arguments.size()) {
            const auto speaker = speakerWithIdentifier(cabinet, arguments[i + 1]);
            if (speaker)
                speaker->setVolume(arguments[i + 2].toFloat());
            i += 2;
        } else if (command == QLatin1String("hide") && i + 1 < arguments.size()) {
            if (const auto speaker = speakerWithIdentifier(cabinet, arguments[++i]))
                cabinet.hideSpeaker(speaker);
        } else {
            std::fprintf(stderr, "unknown command %s\n", qPrintable(command));
            return 2;
        }
    }

    for (const auto &speaker : cabinet.allSpeakers()) {
        std::printf("speaker %u %.4f %.4f %s\n", speaker->speakerType(), double(speaker->volume()),
                    double(speaker->syncOffset()), qPrintable(speaker->longIdentifier()));
    }
    std::fflush(stdout);

    prefs.setAudioBoardRepresentation(board->plistRepresentation());
    board->willTerminate();
    board.reset();
    prefs.write();
    return 0;
}
