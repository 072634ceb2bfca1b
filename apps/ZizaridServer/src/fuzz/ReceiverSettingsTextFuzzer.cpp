// What the receiving application reads as text from files: the computer's name from the
// machine-info file, made a speaker name by the name rule, a speaker name typed or stored in the
// preferences, and the main window's origin stored as text. Whatever the input, a name the rule
// accepts is non-empty, at most 50 bytes, free of the characters it removes and accepted again
// unchanged; a name being typed keeps no bad character and a selection inside the text; an origin
// read back is a finite point.
//
// Input: one byte choosing what the rest is (machine-info file, finished name, typed name with a
// selection byte first, origin text).

#include "FuzzSupport.h"

#include "SVSPreferences.h"
#include "SVSSpeakerNameFormatter.h"
#include "virirez/FNApplicationInfo.h"

#include <cmath>

namespace {

bool hasBadCharacters(const QString &text)
{
    for (const char32_t c : text.toUcs4())
        if (SVSSpeakerNameFormatter::isBadCharacter(c))
            return true;
    return false;
}

void checkAcceptedName(const QString &input)
{
    const SVSSpeakerNameFormatter formatter;
    QString value, error;
    if (!formatter.getObjectValue(&value, input, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return;
    }
    FUZZ_CHECK(!value.isEmpty());
    FUZZ_CHECK(value.toUtf8().size() <= SVSSpeakerNameFormatter::kMaximumBytes);
    FUZZ_CHECK(!hasBadCharacters(value));
    QString again;
    FUZZ_CHECK(formatter.getObjectValue(&again, value, &error) && again == value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::startApplication();
    fuzz::Input input(data, size);
    switch (input.byte() % 4) {
    case 0: {
        const QString path = fuzz::writeScratchFile(QStringLiteral("machine-info"), input.rest());
        const QString name = FNApplicationInfo::computerName(path);
        FUZZ_CHECK(!name.isEmpty() || FNApplicationInfo::machineName().isEmpty());
        checkAcceptedName(name);
        break;
    }
    case 1:
        checkAcceptedName(QString::fromUtf8(input.rest()));
        break;
    case 2: {
        const uint8_t selection = input.byte();
        const QString original = QString::fromUtf8(input.line());
        QString partial = QString::fromUtf8(input.rest());
        qsizetype start = std::min<qsizetype>(selection, partial.size()), length = 0;
        QString error;
        const bool accepted = SVSSpeakerNameFormatter().isPartialStringValid(&partial, &start, &length, original,
                                                                             std::min<qsizetype>(selection, original.size()), 0, &error);
        FUZZ_CHECK(accepted || !error.isEmpty());
        FUZZ_CHECK(start >= 0 && start <= partial.size());
        if (accepted || partial != original)
            FUZZ_CHECK(!hasBadCharacters(partial));
        break;
    }
    default:
        if (const auto point = SVSPreferences::pointFromString(QString::fromUtf8(input.rest())))
            FUZZ_CHECK(std::isfinite(point->x()) && std::isfinite(point->y()));
        break;
    }
    return 0;
}
