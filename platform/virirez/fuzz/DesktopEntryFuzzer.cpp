// Desktop entries as the source menu and application references read them from the data folders,
// where any installed program may have written one: any file reads or gives none; what reads has
// an id, and splitting its Exec line and finding its program end for every input.

#include "FuzzSupport.h"

#include "virirez/FNDesktopEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = fuzz::writeScratchFile(QStringLiteral("org.example.Fuzzed.desktop"),
                                                QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    const std::optional<FNDesktopEntry> entry = FNDesktopEntry::read(path);
    if (!entry)
        return 0;
    FUZZ_CHECK(entry->id == QStringLiteral("org.example.Fuzzed"));
    const QStringList arguments = entry->execArguments();
    FUZZ_CHECK(entry->exec.trimmed().isEmpty() || arguments.size() <= entry->exec.size());
    const QString program = entry->executablePath();
    FUZZ_CHECK(program.isEmpty() || program.startsWith(QLatin1Char('/')));
    return 0;
}
