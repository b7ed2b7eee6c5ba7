#include "kit/records/txt_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wayferry {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Entry = TXTRecord::Entry;

TXTRecord txt(std::initializer_list<Entry> entries) { return TXTRecord(entries); }

struct WireCase {
  const char* name;
  std::vector<Entry> entries;
  Bytes wire;
};

TEST(TXTRecordWire, EncodesAndParsesBackTheSameEntries) {
  const std::vector<WireCase> cases = {
      {"empty record is one zero byte", {}, {0x00}},
      {"key without value", {{"a", std::nullopt}}, {0x01, 0x61}},
      {"key with empty value", {{"a", ""}}, {0x02, 0x61, 0x3D}},
      {"value holding further equals signs", {{"k", "v=w="}}, {0x06, 'k', '=', 'v', '=', 'w', '='}},
      {"order, case and duplicates stay",
       {{"Ver", "2"}, {"flags", std::nullopt}, {"ver", "3"}},
       {0x05, 'V', 'e', 'r', '=', '2', 0x05, 'f', 'l', 'a', 'g', 's', 0x05, 'v', 'e', 'r', '=', '3'}},
      {"utf-8 text", {{"n\xC3\xA4me", "\xE2\x9C\x93"}}, {0x09, 'n', 0xC3, 0xA4, 'm', 'e', '=', 0xE2, 0x9C, 0x93}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TXTRecord record(c.entries);
    EXPECT_EQ(record.wireData(), c.wire);
    EXPECT_EQ(TXTRecord::fromWireData(c.wire), record);
  }
}

TEST(TXTRecordWire, EntryOfExactly255BytesFitsAndOneMoreIsRefused) {
  const std::string key(100, 'k');
  TXTRecord fits({{key, std::string(154, 'v')}});  // 100 + 1 + 154 = 255
  const Bytes wire = fits.wireData();
  ASSERT_EQ(wire.size(), 256u);
  EXPECT_EQ(wire[0], 0xFF);
  EXPECT_EQ(TXTRecord::fromWireData(wire), fits);

  TXTRecord tooLong({{"a", std::nullopt}, {key, std::string(155, 'v')}});
  try {
    (void)tooLong.wireData();
    FAIL() << "expected EncodeError";
  } catch (const TXTRecord::EncodeError& error) {
    EXPECT_EQ(error, TXTRecord::EncodeError::entryTooLong(key, 256));
    EXPECT_EQ(error.key(), key);
    EXPECT_EQ(error.length(), 256);
    EXPECT_NE(std::string(error.what()).find("255"), std::string::npos);
  }
  // A key-only entry is counted the same way: 256 key bytes.
  EXPECT_THROW((void)txt({{std::string(256, 'k'), std::nullopt}}).wireData(), TXTRecord::EncodeError);
}

TEST(TXTRecordWire, EncoderWritesKeysTheParserWouldRefuse) {
  // The encoder does not judge keys; an "=" inside a key moves the split on the way back.
  const TXTRecord record({{"a=b", "c"}, {"", "x"}});
  const Bytes wire = record.wireData();
  EXPECT_EQ(wire, (Bytes{0x05, 'a', '=', 'b', '=', 'c', 0x02, '=', 'x'}));
  EXPECT_THROW(TXTRecord::fromWireData(wire), TXTRecord::ParseError);
  const TXTRecord moved = TXTRecord::fromWireData(Bytes{0x05, 'a', '=', 'b', '=', 'c'});
  EXPECT_EQ(moved, txt({{"a", "b=c"}}));
}

TEST(TXTRecordWire, ParsingSkipsEmptyStringsAndReplacesMalformedUTF8) {
  EXPECT_TRUE(TXTRecord::fromWireData(Bytes{}).isEmpty());
  EXPECT_TRUE(TXTRecord::fromWireData(Bytes{0x00, 0x00}).isEmpty());
  EXPECT_EQ(TXTRecord::fromWireData(Bytes{0x00, 0x03, 0x61, 0x3D, 0x62}), txt({{"a", "b"}}));
  EXPECT_EQ(TXTRecord::fromWireData(Bytes{0x03, 'k', 0xFF, 'x'}), txt({{"k\xEF\xBF\xBDx", std::nullopt}}));
  EXPECT_EQ(TXTRecord::fromWireData(Bytes{0x03, 'k', '=', 0xC3}), txt({{"k", "\xEF\xBF\xBD"}}));
}

TEST(TXTRecordWire, EqualsJoinedByCombiningMarkIsNotASeparator) {
  // "=" followed by U+0338 forms one character; the next plain "=" separates.
  const Bytes wire = {0x07, 'a', '=', 0xCC, 0xB8, 'b', '=', 'c'};
  EXPECT_EQ(TXTRecord::fromWireData(wire), txt({{"a=\xCC\xB8" "b", "c"}}));
  const Bytes noSeparator = {0x04, 'a', '=', 0xCC, 0xB8};
  EXPECT_EQ(TXTRecord::fromWireData(noSeparator), txt({{"a=\xCC\xB8", std::nullopt}}));
}

TEST(TXTRecordWire, ParseErrorsCarryTheOffsetOfTheLengthByte) {
  struct Case {
    const char* name;
    Bytes wire;
    TXTRecord::ParseError expected;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"length beyond the data", {0x05, 0x61, 0x62}, TXTRecord::ParseError::truncatedEntry(0),
       "truncatedEntry(offset: 0)"},
      {"second entry truncated", {0x01, 0x61, 0x04, 0x62}, TXTRecord::ParseError::truncatedEntry(2),
       "truncatedEntry(offset: 2)"},
      {"lone length byte after skipped empties", {0x00, 0x00, 0x01}, TXTRecord::ParseError::truncatedEntry(2),
       "truncatedEntry(offset: 2)"},
      {"empty key with value", {0x02, 0x3D, 0x78}, TXTRecord::ParseError::emptyKey(0), "emptyKey(offset: 0)"},
      {"only an equals sign", {0x01, 0x3D}, TXTRecord::ParseError::emptyKey(0), "emptyKey(offset: 0)"},
      {"empty key after a good entry", {0x01, 'a', 0x00, 0x02, '=', 'b'}, TXTRecord::ParseError::emptyKey(3),
       "emptyKey(offset: 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)TXTRecord::fromWireData(c.wire);
      ADD_FAILURE() << "expected ParseError";
    } catch (const TXTRecord::ParseError& error) {
      EXPECT_EQ(error, c.expected);
      EXPECT_STREQ(error.what(), c.text);
    }
  }
  EXPECT_NE(TXTRecord::ParseError::emptyKey(0), TXTRecord::ParseError::truncatedEntry(0));
  EXPECT_NE(TXTRecord::ParseError::emptyKey(0), TXTRecord::ParseError::emptyKey(1));
}

TEST(TXTRecordWire, OffsetsCountFromTheStartOfASlice) {
  const Bytes buffer = {0xAA, 0xBB, 0x01, 'a', 0x05, 'b'};
  const std::span<const std::uint8_t> slice(buffer.data() + 2, buffer.size() - 2);
  try {
    (void)TXTRecord::fromWireData(slice);
    FAIL() << "expected ParseError";
  } catch (const TXTRecord::ParseError& error) {
    EXPECT_EQ(error, TXTRecord::ParseError::truncatedEntry(2));
  }
}

TEST(TXTRecordLookup, FirstEntryWithTheKeyCaseInsensitivelyWins) {
  const TXTRecord record({{"authTag", "T1"}, {"flag", std::nullopt}, {"flag", "later"}, {"\xC3\x84rger", "x"}});
  EXPECT_EQ(record.value("AUTHTAG"), "T1");
  EXPECT_EQ(record.value("authtag"), "T1");
  EXPECT_EQ(record.value("flag"), std::nullopt);  // first "flag" has no value
  EXPECT_EQ(record.value("\xC3\xA4rger"), "x");   // non-ASCII case mapping
  EXPECT_EQ(record.value("missing"), std::nullopt);
  EXPECT_TRUE(record.contains("FLAG"));
  EXPECT_FALSE(record.contains("fla"));
}

TEST(TXTRecordValue, DisplayLinesAppendAndEquality) {
  TXTRecord record;
  EXPECT_TRUE(record.isEmpty());
  record.append("a", std::nullopt);
  record.append("b", "");
  record.append("a", "1");
  EXPECT_FALSE(record.isEmpty());
  EXPECT_EQ(record.displayLines(), (std::vector<std::string>{"a", "b=", "a=1"}));

  // Nil and empty values differ; order counts.
  EXPECT_NE(txt({{"a", std::nullopt}}), txt({{"a", ""}}));
  EXPECT_NE(txt({{"a", "1"}, {"b", "2"}}), txt({{"b", "2"}, {"a", "1"}}));
  const std::hash<TXTRecord> hash;
  EXPECT_EQ(hash(txt({{"a", "1"}})), hash(txt({{"a", "1"}})));
  EXPECT_NE(hash(txt({{"a", std::nullopt}})), hash(txt({{"a", ""}})));
}

TEST(TXTRecordJSON, KeyedFormRoundTripsAndLeavesOutNilValues) {
  const TXTRecord record({{"a", std::nullopt}, {"b", ""}, {"c", "3"}});
  const Json json = record.toJSON();
  EXPECT_EQ(dumpJSON(json), R"({"entries":[{"key":"a"},{"key":"b","value":""},{"key":"c","value":"3"}]})");
  EXPECT_EQ(TXTRecord::fromJSON(json), record);
  EXPECT_EQ(TXTRecord::fromJSON(parseJSON(R"({"entries":[{"key":"a","value":null}]})")),
            txt({{"a", std::nullopt}}));

  for (const char* bad : {R"({})", R"({"entries":[{"value":"x"}]})", R"({"entries":[{"key":1}]})",
                          R"({"entries":{}})", R"([])", R"({"entries":["a"]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TXTRecord::fromJSON(parseJSON(bad)), DecodingError);
  }
}

}  // namespace
}  // namespace wayferry
