// The named colours and their registration in the style table.

#include "dizevozov/SVColors.h"

#include "dadodez/DadodezInfo.h"

namespace {

// Channels run from 0 to 255 and the result is opaque. A value outside that range gives an invalid
// QColor, which loadInfoColors would leave out.
QColor rgb(int red, int green, int blue)
{
    return QColor::fromRgb(red, green, blue);
}

} // namespace

QColor SVColorAccentLightMode() { return rgb(5, 113, 163); }
QColor SVColorAccentDarkMode() { return rgb(55, 191, 231); }
// Calls the other colour instead of repeating its numbers, so a change to SVColorSpeakerBackground
// reaches this one and SVColorSpeakerHeaderBackground as well.
QColor SVColorEffects() { return SVColorSpeakerBackground(); }
QColor SVColorEffectsBackground() { return rgb(205, 231, 239); }
QColor SVColorMetersBackground() { return SVColorWindowBackground(); }
QColor SVColorMetersActive() { return rgb(55, 191, 231); }
QColor SVColorMetersIdle() { return rgb(132, 146, 152); }
QColor SVColorPressedText() { return rgb(229, 229, 229); }
QColor SVColorSpeakerBackground() { return rgb(217, 246, 255); }
QColor SVColorSpeakerDivider() { return rgb(175, 196, 203); }
QColor SVColorSpeakerHeaderBackground() { return SVColorSpeakerBackground(); }
QColor SVColorSpeakerHeaderTitle() { return SVColorWindowBackground(); }
// SVColorMetersBackground and SVColorSpeakerHeaderTitle follow this colour. SVColorAccentLightMode
// has the same numbers but is independent, so changing one leaves the other as it is.
QColor SVColorWindowBackground() { return rgb(5, 113, 163); }

QColor SVSColorWindowBackground() { return rgb(34, 57, 64); }
QColor SVSColorArtworkBackground() { return rgb(17, 35, 41); }
QColor SVSColorWindowDivider() { return rgb(54, 76, 82); }
// The speaker header's title and the idle text follow this colour; the disabled receive button's
// title only happens to have equal numbers and must be changed separately.
QColor SVSColorWindowTopLine() { return rgb(132, 146, 152); }
QColor SVSColorMetersBackground() { return SVSColorWindowBackground(); }
QColor SVSColorReceiveButtonTitleDisabled() { return rgb(132, 146, 152); }
QColor SVSColorRemoteSpeakerBackground() { return rgb(16, 35, 41); }
QColor SVSColorSpeakerDivider() { return rgb(34, 57, 64); }
QColor SVSColorSpeakerHeaderBackground() { return SVSColorRemoteSpeakerBackground(); }
QColor SVSColorSpeakerHeaderTitle() { return SVSColorWindowTopLine(); }
QColor SVSColorIdleText() { return SVSColorWindowTopLine(); }

std::span<const SVNamedColor> SVNamedColors()
{
// Makes the name and the function pointer from one token, so they cannot drift apart:
// SV_NAMED(SVColorEffects) gives "SVColorEffects" and &SVColorEffects.
#define SV_NAMED(colour) SVNamedColor{#colour, &colour}
    // Static because the returned span only points at the array, which must outlive the call. A
    // new colour function has to be listed here too; otherwise it compiles but is never
    // registered.
    static const SVNamedColor colors[] = {
        SV_NAMED(SVColorAccentLightMode),
        SV_NAMED(SVColorAccentDarkMode),
        SV_NAMED(SVColorEffects),
        SV_NAMED(SVColorEffectsBackground),
        SV_NAMED(SVColorMetersBackground),
        SV_NAMED(SVColorMetersActive),
        SV_NAMED(SVColorMetersIdle),
        SV_NAMED(SVColorPressedText),
        SV_NAMED(SVColorSpeakerBackground),
        SV_NAMED(SVColorSpeakerDivider),
        SV_NAMED(SVColorSpeakerHeaderBackground),
        SV_NAMED(SVColorSpeakerHeaderTitle),
        SV_NAMED(SVColorWindowBackground),
        SV_NAMED(SVSColorWindowBackground),
        SV_NAMED(SVSColorArtworkBackground),
        SV_NAMED(SVSColorWindowDivider),
        SV_NAMED(SVSColorWindowTopLine),
        SV_NAMED(SVSColorMetersBackground),
        SV_NAMED(SVSColorReceiveButtonTitleDisabled),
        SV_NAMED(SVSColorRemoteSpeakerBackground),
        SV_NAMED(SVSColorSpeakerDivider),
        SV_NAMED(SVSColorSpeakerHeaderBackground),
        SV_NAMED(SVSColorSpeakerHeaderTitle),
        SV_NAMED(SVSColorIdleText),
    };
#undef SV_NAMED
    return colors;
}

void loadInfoColors()
{
    for (const SVNamedColor &named : SVNamedColors()) {
        // The function is called once here, so the table receives the colour as it is at
        // registration, with references to other colours already followed.
        const QColor color = named.color();
        if (color.isValid())
            DadodezInfo::setColor(color, {QString::fromLatin1(named.name)});
    }
}
