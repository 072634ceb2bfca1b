// A remote client asks the Dodovevazu remote-control server for its sources with the largest
// icons it may have (512 points at scale 2: 1024-pixel PNGs). The server runs on the main loop of
// a graphical application (offscreen) with 30 sources: the system output with the special sources,
// and recent applications up to 30, each with an icon file of its own (512 pixels, drawn as
// application icons are). A client on its own thread connects over loopback and asks again and again.
//
// Reported: the longest the main loop stayed blocked (a 1 ms timer's longest late tick) and the
// time from asking to having the whole answer, for the first request (every icon encoded) and for
// the requests after it (encodings taken from the cache).

#include "remote/CWDodovevazuImageEncoder.h"
#include "remote/CWDodovevazuRemoteServer.h"
#include "remote/CWDodovevazuSourceList.h"

#include "remote/DodovevazuBenchClient.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace dodovevazu_bench;

namespace {

/// Desktop entries of applications with icons of their own; answers their paths.
QVariantList writeApplications(const QString &folder, int count)
{
    QVariantList paths;
    for (int i = 0; i < count; ++i) {
        QImage icon(512, 512, QImage::Format_ARGB32);
        icon.fill(Qt::transparent);
        {
            QPainter painter(&icon);
            painter.setRenderHint(QPainter::Antialiasing);
            QRadialGradient gradient(QPointF(200, 180), 330);
            gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 120, 255));
            gradient.setColorAt(1, QColor::fromHsv((i * 37 + 40) % 360, 255, 120));
            painter.setBrush(gradient);
            painter.setPen(QPen(Qt::black, 6));
            painter.drawRoundedRect(QRectF(24, 24, 464, 464), 96, 96);
            painter.setFont(QFont(QStringLiteral("Sans"), 160, QFont::Bold));
            painter.setPen(Qt::white);
            painter.drawText(QRectF(24, 24, 464, 464), Qt::AlignCenter, QString(QChar(u'A' + i)));
        }
        const QString iconPath = QStringLiteral("%1/icon%2.png").arg(folder).arg(i);
        icon.save(iconPath);
        const QString entryPath = QStringLiteral("%1/org.example.Bench%2.desktop").arg(folder).arg(i);
        QFile entry(entryPath);
        entry.open(QIODevice::WriteOnly);
        entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Bench Player %1\nExec=/bin/true\nIcon=%2\n")
                        .arg(i)
                        .arg(iconPath)
                        .toUtf8());
        paths << entryPath;
    }
    return paths;
}

struct Round
{
    double blockedMs = 0;
    double latencyMs = 0;
    qsizetype replyBytes = 0;
};

Round askOnce(Client &client, const QByteArray &json)
{
    Round round;
    round.blockedMs = blockedWhile([&] {
        const auto start = std::chrono::steady_clock::now();
        round.replyBytes = client.request(json).size();
        round.latencyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    });
    return round;
}

void BM_SourceListOf30At512Scale2(benchmark::State &state)
{
    offscreenApplication();
    QTemporaryDir folder;
    // Recent applications up to 30 sources with the system output and the special sources.
    const QVariantList applications = writeApplications(folder.path(), 30 - int(CWDodovevazuSourceList::systemAudio().size()));
    CWDodovevazuRemoteEnvironment environment;
    environment.recentApplications = [applications] { return applications; };
    environment.loopbackOnly = true;
    const auto server = CWDodovevazuRemoteServer::serverWithRemoteControlUnit(nullptr, environment);
    if (!server) {
        state.SkipWithError("the server did not listen");
        return;
    }
    server->setAllowReverseConnect(true);
    const qsizetype sources = CWDodovevazuSourceList::recentApplications(environment).size() + CWDodovevazuSourceList::systemAudio().size();

    // The server takes the handshake's steps on the main loop.
    std::unique_ptr<Client> connected;
    blockedWhile([&] { connected = std::make_unique<Client>(server->port()); });
    Client &client = *connected;
    const QByteArray json = R"({"request":"getSourceList","requestID":"%1","data":{"iconSize":512,"scaleFactor":2}})";
    int id = 0;
    std::vector<Round> first;
    std::vector<Round> cached;
    for (auto _ : state) {
        server->imageEncoder()->clear();
        first.push_back(askOnce(client, QByteArray(json).replace("%1", QByteArray::number(++id))));
        for (int i = 0; i < 10; ++i)
            cached.push_back(askOnce(client, QByteArray(json).replace("%1", QByteArray::number(++id))));
    }
    if (!client.isReady() || first.empty() || first.front().replyBytes == 0) {
        state.SkipWithError("the client got no answer");
        return;
    }
    const auto maxOf = [](const std::vector<Round> &rounds, double Round::*field) {
        double most = 0;
        for (const Round &round : rounds)
            most = std::max(most, round.*field);
        return most;
    };
    const auto medianOf = [](std::vector<Round> rounds, double Round::*field) {
        std::sort(rounds.begin(), rounds.end(), [field](const Round &a, const Round &b) { return a.*field < b.*field; });
        return rounds[rounds.size() / 2].*field;
    };
    state.counters["sources"] = double(sources);
    state.counters["reply_MB"] = double(first.front().replyBytes) / 1e6;
    state.counters["first_blocked_ms_max"] = maxOf(first, &Round::blockedMs);
    state.counters["first_latency_ms_max"] = maxOf(first, &Round::latencyMs);
    state.counters["cached_blocked_ms_p50"] = medianOf(cached, &Round::blockedMs);
    state.counters["cached_blocked_ms_max"] = maxOf(cached, &Round::blockedMs);
    state.counters["cached_latency_ms_p50"] = medianOf(cached, &Round::latencyMs);
    state.counters["cached_latency_ms_max"] = maxOf(cached, &Round::latencyMs);
}
BENCHMARK(BM_SourceListOf30At512Scale2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
