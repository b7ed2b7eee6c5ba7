#pragma once
// The one table from the symbol names the readiness report uses to the icons shipped with the
// app, and the desktop colours of the design tones. Icons are monochrome and drawn in a tone's
// colour, so they look the same on every desktop.

#include <span>
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>

#include "kit/design/status_tone.hpp"

namespace wayferry {

struct SymbolIcon {
  std::string_view symbolName;
  const char* resource;  // path in the app's Qt resources
};

// Every symbol name the panel and the menu-bar icon draw.
std::span<const SymbolIcon> symbolTable();

// The resource for `symbolName`; the plain device icon for a name the table does not hold.
const char* symbolResource(std::string_view symbolName);

// The symbol drawn in `color`, `size` pixels square (at the given device pixel ratio).
QPixmap tintedSymbol(std::string_view symbolName, const QColor& color, int size, qreal devicePixelRatio = 1.0);
QIcon tintedSymbolIcon(std::string_view symbolName, const QColor& color);

// The desktop's colour for a colour role: standard green and orange, and the palette's
// placeholder (dimmed) text colour for the secondary role.
QColor toneQColor(ToneColor color, const QPalette& palette);
QColor toneQColor(StatusTone tone, const QPalette& palette);
// The colour a detail row's value is drawn in: as the tone, except neutral in the primary text colour.
QColor detailValueColor(StatusTone tone, const QPalette& palette);

}  // namespace wayferry
