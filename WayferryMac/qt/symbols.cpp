#include "WayferryMac/qt/symbols.hpp"

#include <array>

#include <QPainter>

namespace wayferry {
namespace {

constexpr const char* kDevice = ":/symbols/phone-apple-iphone-symbolic.png";

constexpr std::array<SymbolIcon, 5> kTable{{
    {"iphone.gen3", kDevice},
    {"iphone.slash", ":/symbols/network-cellular-disabled-symbolic.png"},
    {"iphone.gen3.badge.exclamationmark", ":/symbols/dialog-warning-symbolic.png"},
    {"iphone.gen3.radiowaves.left.and.right", ":/symbols/network-wireless-signal-excellent-symbolic.png"},
    {"exclamationmark.icloud", ":/symbols/network-error-symbolic.png"},
}};

}  // namespace

std::span<const SymbolIcon> symbolTable() { return kTable; }

const char* symbolResource(std::string_view symbolName) {
  for (const auto& entry : kTable) {
    if (entry.symbolName == symbolName) return entry.resource;
  }
  return kDevice;
}

QPixmap tintedSymbol(std::string_view symbolName, const QColor& color, int size, qreal devicePixelRatio) {
  const int pixels = qRound(size * devicePixelRatio);
  QPixmap source(QString::fromLatin1(symbolResource(symbolName)));
  QPixmap result(pixels, pixels);
  result.fill(Qt::transparent);
  QPainter painter(&result);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(QRect(0, 0, pixels, pixels), source);
  // Keep the icon's shape (its alpha) and paint it in the colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(result.rect(), color);
  painter.end();
  result.setDevicePixelRatio(devicePixelRatio);
  return result;
}

QIcon tintedSymbolIcon(std::string_view symbolName, const QColor& color) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(tintedSymbol(symbolName, color, size));
  return icon;
}

QColor toneQColor(ToneColor color, const QPalette& palette) {
  switch (color) {
    case ToneColor::green: return QColor(0x34, 0xc7, 0x59);
    case ToneColor::orange: return QColor(0xff, 0x95, 0x00);
    case ToneColor::secondary: return palette.color(QPalette::PlaceholderText);
  }
  return palette.color(QPalette::PlaceholderText);
}

QColor toneQColor(StatusTone tone, const QPalette& palette) { return toneQColor(toneColor(tone), palette); }

QColor detailValueColor(StatusTone tone, const QPalette& palette) {
  if (tone == StatusTone::neutral) return palette.color(QPalette::WindowText);
  return toneQColor(tone, palette);
}

}  // namespace wayferry
