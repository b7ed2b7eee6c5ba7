#include "WayferryMac/model/record_display.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace wayferry {

RecordDisplay RecordDisplay::at(DeviceServiceRecord record, Date now) {
  const Freshness freshness = record.freshness(now, RecordLifetimePolicy::standard);
  return RecordDisplay{std::move(record), freshness};
}

namespace {

// NFC form of `text` as UTF-8; the text unchanged when ICU cannot normalise it.
std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

}  // namespace

bool canonicalTextLess(std::string_view a, std::string_view b) {
  // UTF-8 byte order is code point order.
  return nfc(a) < nfc(b);
}

}  // namespace wayferry
