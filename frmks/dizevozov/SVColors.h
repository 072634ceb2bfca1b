#pragma once
/// The named colours of both applications: `SVColor…` for the sending application, `SVSColor…`
/// for the receiving one. A colour that is "the same as" another calls it, so it follows it.

#include <QColor>

#include <span>

QColor SVColorAccentLightMode();
QColor SVColorAccentDarkMode();
QColor SVColorEffects();
QColor SVColorEffectsBackground();
QColor SVColorMetersBackground();
QColor SVColorMetersActive();
QColor SVColorMetersIdle();
QColor SVColorPressedText();
QColor SVColorSpeakerBackground();
QColor SVColorSpeakerDivider();
QColor SVColorSpeakerHeaderBackground();
QColor SVColorSpeakerHeaderTitle();
QColor SVColorWindowBackground();

QColor SVSColorWindowBackground();
QColor SVSColorArtworkBackground();
QColor SVSColorWindowDivider();
QColor SVSColorWindowTopLine();
QColor SVSColorMetersBackground();
QColor SVSColorReceiveButtonTitleDisabled();
QColor SVSColorRemoteSpeakerBackground();
QColor SVSColorSpeakerDivider();
QColor SVSColorSpeakerHeaderBackground();
QColor SVSColorSpeakerHeaderTitle();
QColor SVSColorIdleText();

/// One named colour: its name and the function that answers it.
struct SVNamedColor {
    const char *name;
    QColor (*color)();
};

/// Every named colour above.
std::span<const SVNamedColor> SVNamedColors();

/// Registers every named colour with the interface records' style table, each under a style of
/// its own name, so that views can look it up by name; a colour that is not valid is skipped.
void loadInfoColors();
