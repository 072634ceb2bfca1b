// How long a full scan of the installed plugins takes and how much memory the scanner needs at its
// peak, beside lv2ls listing the same plugins (by URI, and with names, which reads every
// plugin's data as the scanner does); then the catalogue's decoding of the scanner's archive.

#include "Catalogue/KSAUScannerReader.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <vector>

extern char **environ;

namespace {

/// Runs a program with its output to a file; answers its peak resident size in KiB.
long runProgram(const std::vector<const char *> &argv, const char *output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const char *a : argv)
        args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

void runAndReport(benchmark::State &state, const std::vector<const char *> &argv)
{
    long peak = 0;
    for (auto _ : state) {
        const long rss = runProgram(argv, "/tmp/zizarid-bench-scan.out");
        if (rss < 0) {
            state.SkipWithError("the program failed");
            return;
        }
        peak = std::max(peak, rss);
    }
    state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
    QFile out(QStringLiteral("/tmp/zizarid-bench-scan.out"));
    out.open(QIODevice::ReadOnly);
    state.counters["output_bytes"] = double(out.size());
}

void BM_ScannerFullScan(benchmark::State &state)
{
    runAndReport(state, {ZEDAREZE_SCANNER});
}
BENCHMARK(BM_ScannerFullScan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Lv2lsURIs(benchmark::State &state)
{
    runAndReport(state, {"lv2ls"});
}
BENCHMARK(BM_Lv2lsURIs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Lv2lsNames(benchmark::State &state)
{
    runAndReport(state, {"lv2ls", "-n"});
}
BENCHMARK(BM_Lv2lsNames)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DecodeScanArchive(benchmark::State &state)
{
    if (runProgram({ZEDAREZE_SCANNER}, "/tmp/zizarid-bench-archive.out") < 0) {
        state.SkipWithError("the scanner failed");
        return;
    }
    QFile file(QStringLiteral("/tmp/zizarid-bench-archive.out"));
    file.open(QIODevice::ReadOnly);
    const QByteArray archive = file.readAll();
    qsizetype entries = 0;
    for (auto _ : state) {
        const std::optional<QVariantList> decoded = KSAUScannerReader::decodeScannerOutput(archive, nullptr);
        const QVariantList normalized = KSAUScannerReader::normalizedScannedComponentInfo(decoded.value_or(QVariantList()));
        entries = normalized.size();
        benchmark::DoNotOptimize(normalized);
    }
    state.counters["entries"] = double(entries);
    state.SetBytesProcessed(int64_t(state.iterations()) * archive.size());
}
BENCHMARK(BM_DecodeScanArchive)->Unit(benchmark::kMillisecond);

} // namespace
