#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/core/json.hpp"
#include "kit/core/numeric_host.hpp"
#include "kit/core/sha256.hpp"
#include "kit/core/testing/json_shapes.hpp"
#include "kit/core/unicode.hpp"
#include "kit/core/uuid.hpp"

namespace wayferry {
namespace {

TEST(DateTest, ReferenceDateAndArithmetic) {
  // 2001-01-01T00:00:00Z is the zero of the record dates.
  const auto reference = std::chrono::system_clock::from_time_t(978307200);
  EXPECT_DOUBLE_EQ(Date::fromSystemTime(reference).secondsSinceReferenceDate, 0.0);
  const Date d(1000.5);
  EXPECT_DOUBLE_EQ((d + 300) - d, 300.0);
  EXPECT_LT(d, d + 0.001);
  EXPECT_NEAR(Date::fromSystemTime(d.systemTime()).secondsSinceReferenceDate, 1000.5, 1e-6);
}

TEST(UUIDTest, UpperCaseCanonicalForm) {
  const std::string a = newUUIDString();
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, newUUIDString());
}

TEST(SHA256Test, KnownVectorsAndFiles) {
  const std::string abc = "abc";
  EXPECT_EQ(hexLower(sha256({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const auto dir = std::filesystem::temp_directory_path() / ("wayferry-sha-" + newUUIDString());
  std::filesystem::create_directories(dir);
  const auto file = dir / "payload";
  std::ofstream(file, std::ios::binary) << "abc";
  ASSERT_TRUE(sha256OfFile(file).has_value());
  EXPECT_EQ(hexLower(*sha256OfFile(file)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::ofstream(dir / "empty", std::ios::binary).flush();
  EXPECT_EQ(hexLower(*sha256OfFile(dir / "empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(sha256OfFile(dir / "missing").has_value());
  EXPECT_FALSE(sha256OfFile(dir).has_value());  // a folder is not a readable file
  std::filesystem::remove_all(dir);
}

TEST(JSONTest, StrictAccessors) {
  const Json o = parseJSON(R"({"s":"x","i":7,"u":18446744073709551615,"f":3.0,"g":3.5,"b":true,"n":null,"big":1e300})");
  EXPECT_EQ(json::requireString(o, "s"), "x");
  EXPECT_EQ(json::requireInt64(o, "i"), 7);
  EXPECT_EQ(json::requireInt64(o, "f"), 3);
  EXPECT_THROW(json::requireInt64(o, "u"), DecodingError);
  EXPECT_THROW(json::requireInt64(o, "g"), DecodingError);
  EXPECT_THROW(json::requireInt64(o, "big"), DecodingError);
  EXPECT_THROW(json::requireString(o, "i"), DecodingError);
  EXPECT_THROW(json::requireBool(o, "s"), DecodingError);
  EXPECT_THROW(json::requireString(o, "n"), DecodingError);  // null counts as missing
  EXPECT_EQ(json::optionalString(o, "n"), std::nullopt);
  EXPECT_EQ(json::optionalString(o, "absent"), std::nullopt);
  EXPECT_THROW(json::optionalString(o, "i"), DecodingError);
  EXPECT_TRUE(json::requireBool(o, "b"));
  EXPECT_DOUBLE_EQ(json::requireDate(o, "g").secondsSinceReferenceDate, 3.5);

  try {
    json::requireString(o, "absent");
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_NE(std::string(e.what()).find("\"absent\""), std::string::npos);
  }
}

TEST(JSONTest, LenientMembersNeverThrow) {
  const Json o = parseJSON(R"({"o":{},"a":[1],"s":"x","b":false,"n":null})");
  EXPECT_NE(json::objectMember(o, "o"), nullptr);
  EXPECT_EQ(json::objectMember(o, "a"), nullptr);
  EXPECT_NE(json::arrayMember(o, "a"), nullptr);
  EXPECT_EQ(json::arrayMember(o, "o"), nullptr);
  EXPECT_EQ(json::stringMember(o, "s"), "x");
  EXPECT_EQ(json::stringMember(o, "b"), std::nullopt);
  EXPECT_EQ(json::boolMember(o, "b"), false);
  EXPECT_EQ(json::boolMember(o, "n"), std::nullopt);
  EXPECT_EQ(json::boolMember(o, "absent"), std::nullopt);
  EXPECT_EQ(json::stringMember(Json("not an object"), "s"), std::nullopt);
}

TEST(JSONTest, RefusesMalformedAndNonFinite) {
  EXPECT_THROW(parseJSON("{"), DecodingError);
  EXPECT_THROW(parseJSON(""), DecodingError);
  EXPECT_THROW(parseJSON("{} trailing"), DecodingError);
  // An overflowing literal must not become an infinite date.
  EXPECT_THROW(parseJSON(R"({"d":1e999})"), DecodingError);
  Json o = Json::object();
  o["d"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(json::requireDate(o, "d"), DecodingError);

  EXPECT_THROW(json::fromDate(Date(std::numeric_limits<double>::quiet_NaN())), EncodingError);
  Json nested = Json::object();
  nested["a"] = Json::array({1, std::numeric_limits<double>::infinity()});
  EXPECT_THROW(dumpJSON(nested), EncodingError);
  EXPECT_EQ(dumpJSON(Json{{"a", 1}, {"b", "c"}}), R"({"a":1,"b":"c"})");
}

// Arrays nested `levels` deep around `inner`, as text and as a value.
std::string nestedText(int levels, const std::string& inner = "0") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

Json nestedValue(int levels) {
  Json value = 0;
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(JSONTest, NestingIsLimitedBothWays) {
  EXPECT_EQ(parseJSON(nestedText(kMaximumJSONNesting)), nestedValue(kMaximumJSONNesting));
  EXPECT_EQ(dumpJSON(nestedValue(kMaximumJSONNesting)), nestedText(kMaximumJSONNesting));
  EXPECT_THROW(dumpJSON(nestedValue(kMaximumJSONNesting + 1)), EncodingError);

  // A member followed by another one once crashed the process through the copy of a deep value.
  const std::string deep(20000, '[');
  const std::string shut(20000, ']');
  for (const std::string& text : {
           nestedText(kMaximumJSONNesting + 1),
           R"({"a":)" + deep + shut + R"(,"b":0})",
           R"({"a":)" + deep + shut + "}",
           "[" + deep + shut + ",1]",
           std::string(kMaximumJSONNesting, '{') + "}",  // malformed as well as too deep
       }) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_THROW(parseJSON(text), DecodingError);
  }
  // Brackets inside strings (escaped quotes included) are text, not nesting.
  const std::string brackets = std::string(R"(\\\")") + std::string(100, '[') + "{";
  EXPECT_EQ(parseJSON(R"({"s":")" + brackets + R"("})").at("s"), "\\\"" + std::string(100, '[') + "{");
}

TEST(JSONTest, RefusesANulByteAndAnythingAfterTheValue) {
  using namespace std::string_literals;
  for (const std::string& text : {"{}\0junk"s, "{}\0"s, "{\"a\":1}\0{\"b\":2}"s, "[1,\0 2]"s, "\"a\0b\""s,
                                  "{} {}"s, "{}]"s, "1 2"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_THROW(parseJSON(text), DecodingError);
  }
  EXPECT_EQ(parseJSON(" {\"a\":1}\r\n\t "), (Json{{"a", 1}}));
}

// 2 MiB (the largest document an outside tool may hand over) in the shapes that are costly for a
// reader whose lookups are not logarithmic: one object of 200,000+ keys, and members that each
// follow a deeply nested one. The bound is generous for a sanitizer build.
TEST(JSONTest, ReadsAnyShapeInNearLinearTime) {
  constexpr std::size_t kBytes = 2 * 1024 * 1024;
  struct Shape {
    const char* name;
    std::string text;
    std::size_t members;
  };
  for (const Shape& shape : {Shape{"many keys", wayferry::testing::manyKeyObject(kBytes), 200'000},
                             Shape{"deep chains", wayferry::testing::deepChains(kBytes), 2'500}}) {
    SCOPED_TRACE(shape.name);
    ASSERT_LE(shape.text.size(), kBytes);
    const auto start = std::chrono::steady_clock::now();
    const Json value = parseJSON(shape.text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << std::chrono::duration<double>(elapsed).count() << " s";
    EXPECT_GT(value.size(), shape.members);
    EXPECT_EQ(dumpJSON(value), shape.text);  // nothing lost, order kept
  }
}

TEST(JSONTest, LargeObjectsKeepOrderAndFindEveryKey) {
  // Enough members for the index, with inserts of existing keys, erases and copies in between.
  Json object = Json::object();
  for (int i = 99; i >= 0; --i) object[std::to_string(i)] = i;
  object["50"] = "again";  // an existing key keeps its place
  EXPECT_EQ(object.begin().key(), "99");
  EXPECT_EQ(object.erase("98"), 1u);
  EXPECT_EQ(object.erase("98"), 0u);
  object.erase(object.find("0"));
  Json copy = object;
  copy["new"] = true;
  EXPECT_EQ(object.size(), 98u);
  EXPECT_EQ(copy.size(), 99u);
  EXPECT_FALSE(object.contains("new"));
  for (int i = 1; i < 100; ++i) {
    if (i == 98) continue;
    ASSERT_TRUE(copy.contains(std::to_string(i))) << i;
    EXPECT_EQ(copy.at(std::to_string(i)), i == 50 ? Json("again") : Json(i));
  }
  EXPECT_EQ(std::prev(copy.end()).key(), "new");
  Json moved = std::move(copy);
  EXPECT_EQ(json::requireBool(moved, "new"), true);
  // A duplicate key in a document: the last value at the first position.
  EXPECT_EQ(dumpJSON(parseJSON(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(JSONTest, WriterRefusesInvalidUTF8) {
  for (const Json& value : {Json{{"sessionID", "S\xFF"}}, Json{{"S\xC3", 1}}, Json::array({"\xED\xA0\x80"})}) {
    EXPECT_THROW(dumpJSON(value), EncodingError);
  }
  EXPECT_EQ(dumpJSON(Json{{"name", "caf\xC3\xA9"}}), "{\"name\":\"caf\xC3\xA9\"}");
}

TEST(NumericHostTest, DottedDecimalTextsReadAsTheirDecimalValues) {
  // Leading zeros are decimal, not octal: the socket address is what the text shows.
  const std::vector<std::pair<const char*, IPv4Octets>> read = {
      {"100.64.0.255", {100, 64, 0, 255}}, {"0.0.0.0", {0, 0, 0, 0}},     {"100.064.0.1", {100, 64, 0, 1}},
      {"010.0.0.5", {10, 0, 0, 5}},        {"1.2.3.04", {1, 2, 3, 4}},    {"127.000.000.002", {127, 0, 0, 2}},
      {"100.64.0.0255", {100, 64, 0, 255}}, {"0100.64.00000000000000000000000001.9", {100, 64, 1, 9}},
  };
  for (const auto& [text, octets] : read) EXPECT_EQ(decimalIPv4(text), octets) << text;
  for (const char* text : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.0256", "1..3.4", ".1.2.3", "1.2.3.4.", "-1.2.3.4",
                           "+1.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1.2.3.99999999999999999999999", "\xD9\xA1.2.3.4", "a.b.c.d",
                           "0x64.1.2.3", "1.2.3.4e0"}) {
    EXPECT_EQ(decimalIPv4(text), std::nullopt) << text;
  }
  EXPECT_EQ(literalAddress("127.000.000.002"), asio::ip::make_address("127.0.0.2"));
  EXPECT_EQ(literalAddress("::1"), asio::ip::make_address("::1"));
  EXPECT_EQ(literalAddress("localhost"), std::nullopt);
  EXPECT_EQ(literalAddress("127.1"), std::nullopt);
}

TEST(NumericHostTest, OnlyDecimalAddressesAndNamesMayBeLookedUp) {
  // Forms that the system's resolver reads as an address that the text does not show.
  for (const char* text : {"0x64.0x40.0.1", "100.1", "1684013057", "127.1", "1.2.3.4 x"}) {
    EXPECT_TRUE(isAmbiguousNumericHost(text)) << text;
  }
  for (const char* text : {"100.64.0.1", "100.064.0.1", "010.0.0.5", "0.0.0.0", "phone.tail1234.ts.net", "localhost",
                           "100.64.0.256", ""}) {
    EXPECT_FALSE(isAmbiguousNumericHost(text)) << text;
  }
}

TEST(UnicodeTest, LossyDecodingLowercaseAndGraphemes) {
  EXPECT_EQ(unicode::decodeUTF8Lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(unicode::decodeUTF8Lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence, one replacement
  EXPECT_EQ(unicode::decodeUTF8Lossy("caf\xC3\xA9"), "caf\xC3\xA9");

  EXPECT_EQ(unicode::lowercased("AuthTAG"), "authtag");
  EXPECT_EQ(unicode::lowercased("\xC4\xB0"), "i\xCC\x87");  // U+0130 maps to two code points

  EXPECT_EQ(unicode::findGrapheme("key=value", "="), 3u);
  // "=" followed by U+0301 COMBINING ACUTE ACCENT is one character that is not "=".
  EXPECT_EQ(unicode::findGrapheme("a=\xCC\x81" "b=c", "="), 5u);
  EXPECT_EQ(unicode::findGrapheme("=\xCC\x81", "="), std::nullopt);
  EXPECT_EQ(unicode::findGrapheme("abc", "="), std::nullopt);
  EXPECT_EQ(unicode::graphemeCount("e\xCC\x81x"), 2u);
}

TEST(UnicodeTest, TrimsWhitespaceAndNewlinesAtBothEnds) {
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines(" \t\r\n a b \n"), "a b");
  // U+00A0 NO-BREAK SPACE, U+2028 LINE SEPARATOR and U+0085 NEXT LINE are trimmed too.
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines("\xC2\xA0x\xE2\x80\xA8\xC2\x85"), "x");
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines(" \n "), "");
  // U+200B ZERO WIDTH SPACE is a format character, not white space; invalid bytes stop the trim.
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines("\xE2\x80\x8B "), "\xE2\x80\x8B");
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines(" \xFF "), "\xFF");
}

TEST(UnicodeTest, CanonicalCompareIsScalarOrderAfterNormalisation) {
  using unicode::canonicalCompare;
  EXPECT_EQ(canonicalCompare("Z", "a"), std::weak_ordering::less);  // byte order for ASCII
  EXPECT_EQ(canonicalCompare("a", "ab"), std::weak_ordering::less);
  EXPECT_EQ(canonicalCompare("e\xCC\x81", "\xC3\xA9"), std::weak_ordering::equivalent);  // decomposed = precomposed
  EXPECT_EQ(canonicalCompare("e\xCC\x81" "clair", "f-first"), std::weak_ordering::greater);
  // Scalar order, not UTF-16 order: U+FF5E (one unit) before U+1F600 (a surrogate pair).
  EXPECT_EQ(canonicalCompare("\xEF\xBD\x9E", "\xF0\x9F\x98\x80"), std::weak_ordering::less);
  EXPECT_TRUE(unicode::canonicalLess("", "a"));
  EXPECT_FALSE(unicode::canonicalLess("a", "a"));
}

TEST(UnicodeTest, LocalizedStandardCompare) {
  using unicode::localizedStandardCompare;
  EXPECT_EQ(localizedStandardCompare("iPad 2", "iPad 10"), std::weak_ordering::less);
  EXPECT_EQ(localizedStandardCompare("file9", "file010"), std::weak_ordering::less);
  EXPECT_EQ(localizedStandardCompare("pell", "PELL"), std::weak_ordering::equivalent);
  EXPECT_EQ(localizedStandardCompare("apple", "Banana"), std::weak_ordering::less);
  EXPECT_EQ(localizedStandardCompare("Zed", "alpha"), std::weak_ordering::greater);
  EXPECT_NE(localizedStandardCompare("cafe", "caf\xC3\xA9"), std::weak_ordering::equivalent);  // accents count
}

}  // namespace
}  // namespace wayferry
