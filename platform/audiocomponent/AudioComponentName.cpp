// Splitting component names into vendor and unit.

#include "audiocomponent/AudioComponentName.h"

namespace {

// QChar::isSpace() would also accept a new line, which has to stay in the name.
bool isSpaceOrTab(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

} // namespace

QString AudioComponentTrimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isSpaceOrTab(text.at(start)))
        ++start;
    // Text of blanks alone has start at end already, so the result is empty.
    while (end > start && isSpaceOrTab(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

AudioComponentNameParts AudioComponentSplitName(const QString &fullName)
{
    const qsizetype first = fullName.indexOf(QLatin1Char(':'));
    if (first < 0)
        return {std::nullopt, AudioComponentTrimSpacesAndTabs(fullName)};
    const qsizetype last = fullName.lastIndexOf(QLatin1Char(':'));
    // ":" gives an empty vendor, not none; " A : B : C " gives "A" and "C".
    return {AudioComponentTrimSpacesAndTabs(fullName.left(first)), AudioComponentTrimSpacesAndTabs(fullName.mid(last + 1))};
}
