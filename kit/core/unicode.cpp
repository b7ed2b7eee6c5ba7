#include "kit/core/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace wayferry::unicode {
namespace {

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

std::unique_ptr<icu::BreakIterator> characterIterator(std::string_view utf8,
                                                      std::unique_ptr<UText, UTextCloser>& text) {
  UErrorCode status = U_ZERO_ERROR;
  text.reset(utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
  if (U_FAILURE(status)) throw std::runtime_error("Unicode text could not be opened.");
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("Unicode character boundaries are unavailable.");
  it->setText(text.get(), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode character boundaries are unavailable.");
  return it;
}

bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// One collator for the process: ICU collators are safe to share for comparisons once configured.
const icu::Collator& standardCollator() {
  static const std::unique_ptr<const icu::Collator> collator = [] {
    // The "C" and "POSIX" environments give ICU's en_US_POSIX, whose collation is code point
    // order (every capital before every small letter); names then follow the root collation.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !made) throw std::runtime_error("Unicode collation is unavailable.");
    made->setStrength(icu::Collator::SECONDARY);  // letter case is not significant
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode collation is unavailable.");
    return std::unique_ptr<const icu::Collator>(std::move(made));
  }();
  return *collator;
}

}  // namespace

std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      standardCollator().compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                     icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode collation failed.");
  if (result == UCOL_LESS) return std::weak_ordering::less;
  if (result == UCOL_GREATER) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::string lowercased(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::size_t> findGrapheme(std::string_view utf8, std::string_view character) {
  if (character.empty() || utf8.find(character) == std::string_view::npos) return std::nullopt;
  std::unique_ptr<UText, UTextCloser> text;
  auto it = characterIterator(utf8, text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    const auto begin = static_cast<size_t>(start);
    if (utf8.substr(begin, static_cast<size_t>(end - start)) == character) return begin;
  }
  return std::nullopt;
}

std::size_t graphemeCount(std::string_view utf8) {
  if (utf8.empty()) return 0;
  std::unique_ptr<UText, UTextCloser> text;
  auto it = characterIterator(utf8, text);
  std::size_t count = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

namespace {

// The NFC form of `text` as UTF-16 (malformed UTF-8 read as U+FFFD).
icu::UnicodeString composed(std::string_view text) {
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable.");
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return source;
  status = U_ZERO_ERROR;
  icu::UnicodeString result = nfc->normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable.");
  return result;
}

}  // namespace

std::weak_ordering canonicalCompare(std::string_view a, std::string_view b) {
  // compareCodePointOrder orders by scalar value (UTF-16 code unit order would not).
  const int8_t order = composed(a).compareCodePointOrder(composed(b));
  return order < 0 ? std::weak_ordering::less : order > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace wayferry::unicode
