#include "platform/cloud/codec.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace wayferry::cloud::detail {
namespace {

constexpr std::uint8_t kFieldsVersion = 1;
constexpr std::uint8_t kTokenVersion = 1;
constexpr char kTokenMagic[4] = {'W', 'F', 'C', 'T'};

class Writer {
public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  void f64(double v) { i64(std::bit_cast<std::int64_t>(v)); }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void bytes(const Bytes& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void raw(const void* p, std::size_t n) {
    auto* c = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), c, c + n);
  }
  Bytes take() { return std::move(out_); }

private:
  Bytes out_;
};

struct Damaged {};

class Reader {
public:
  explicit Reader(const Bytes& in) : p_(in.data()), end_(in.data() + in.size()) {}
  std::uint8_t u8() {
    need(1);
    return *p_++;
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(*p_++) << (8 * i);
    return v;
  }
  std::int64_t i64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(*p_++) << (8 * i);
    return static_cast<std::int64_t>(v);
  }
  double f64() { return std::bit_cast<double>(i64()); }
  std::string text() {
    const std::uint32_t n = u32();
    need(n);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  Bytes bytes() {
    const std::uint32_t n = u32();
    need(n);
    Bytes b(p_, p_ + n);
    p_ += n;
    return b;
  }
  // A count of items each at least `minItemSize` bytes long, checked against what is left.
  std::uint32_t count(std::size_t minItemSize) {
    const std::uint32_t n = u32();
    if (static_cast<std::size_t>(end_ - p_) / minItemSize < n) throw Damaged{};
    return n;
  }
  bool atEnd() const { return p_ == end_; }
  bool rawEquals(const void* p, std::size_t n) {
    need(n);
    const bool same = std::memcmp(p_, p, n) == 0;
    p_ += n;
    return same;
  }

private:
  void need(std::size_t n) const {
    if (static_cast<std::size_t>(end_ - p_) < n) throw Damaged{};
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

void writeValue(Writer& w, const Value& value) {
  w.u8(static_cast<std::uint8_t>(value.kind()));
  switch (value.kind()) {
    case Value::Kind::string: w.text(*value.asString()); break;
    case Value::Kind::integer: w.i64(*value.asInteger()); break;
    case Value::Kind::real: w.f64(*value.asReal()); break;
    case Value::Kind::boolean: w.u8(*value.asBoolean() ? 1 : 0); break;
    case Value::Kind::date: w.f64(value.asDate()->secondsSinceReferenceDate); break;
    case Value::Kind::bytes: w.bytes(*value.asBytes()); break;
    case Value::Kind::integerList:
      w.u32(static_cast<std::uint32_t>(value.asIntegerList()->size()));
      for (auto v : *value.asIntegerList()) w.i64(v);
      break;
    case Value::Kind::realList:
      w.u32(static_cast<std::uint32_t>(value.asRealList()->size()));
      for (auto v : *value.asRealList()) w.f64(v);
      break;
    case Value::Kind::stringList:
      w.u32(static_cast<std::uint32_t>(value.asStringList()->size()));
      for (const auto& v : *value.asStringList()) w.text(v);
      break;
    case Value::Kind::reference: w.text(value.asReference()->recordName); break;
  }
}

Value readValue(Reader& r) {
  switch (static_cast<Value::Kind>(r.u8())) {
    case Value::Kind::string: return Value::string(r.text());
    case Value::Kind::integer: return Value::integer(r.i64());
    case Value::Kind::real: return Value::real(r.f64());
    case Value::Kind::boolean: {
      const auto b = r.u8();
      if (b > 1) throw Damaged{};
      return Value::boolean(b == 1);
    }
    case Value::Kind::date: return Value::date(Date(r.f64()));
    case Value::Kind::bytes: return Value::bytes(r.bytes());
    case Value::Kind::integerList: {
      std::vector<std::int64_t> list(r.count(8));
      for (auto& v : list) v = r.i64();
      return Value::integerList(std::move(list));
    }
    case Value::Kind::realList: {
      std::vector<double> list(r.count(8));
      for (auto& v : list) v = r.f64();
      return Value::realList(std::move(list));
    }
    case Value::Kind::stringList: {
      std::vector<std::string> list(r.count(4));
      for (auto& v : list) v = r.text();
      return Value::stringList(std::move(list));
    }
    case Value::Kind::reference: return Value::reference(Reference{r.text()});
  }
  throw Damaged{};
}

std::string inQuotes(std::string_view s) { return "\u201C" + std::string(s) + "\u201D"; }

}  // namespace

std::string associatedData(std::string_view owner, std::string_view zoneName, std::string_view recordName,
                           std::string_view key) {
  Writer w;
  w.text(owner);
  w.text(zoneName);
  w.text(recordName);
  w.text(key);
  auto b = w.take();
  return std::string(b.begin(), b.end());
}

Bytes encodeValue(const Value& value) {
  Writer w;
  writeValue(w, value);
  return w.take();
}

Bytes encodeFields(const Record& record, const ValueSealer& sealer, std::string_view owner) {
  Writer w;
  w.u8(kFieldsVersion);
  w.u32(static_cast<std::uint32_t>(record.values().size()));
  for (const auto& [key, value] : record.values()) {
    w.text(key);
    writeValue(w, value);
  }
  // Values that did not open are kept sealed as they were read.
  w.u32(static_cast<std::uint32_t>(record.encryptedValues().size() + record.unopenedValues().size()));
  const auto& id = record.recordID();
  for (const auto& [key, value] : record.encryptedValues()) {
    w.text(key);
    w.bytes(sealer.seal(encodeValue(value), associatedData(owner, id.zoneID.zoneName, id.recordName, key)));
  }
  for (const auto& [key, sealed] : record.unopenedValues()) {
    w.text(key);
    w.bytes(sealed);
  }
  return w.take();
}

void decodeFields(const Bytes& fields, Record& record, const ValueSealer& sealer, std::string_view owner) {
  const auto& id = record.recordID();
  try {
    Reader r(fields);
    if (r.u8() != kFieldsVersion) throw Damaged{};
    for (auto n = r.count(5); n > 0; --n) {
      auto key = r.text();
      record.setValue(key, readValue(r));
    }
    for (auto n = r.count(8); n > 0; --n) {
      auto key = r.text();
      auto sealed = r.bytes();
      auto plain = sealer.open(sealed, associatedData(owner, id.zoneID.zoneName, id.recordName, key));
      if (!plain) {
        record.setUnopenedValue(key, std::move(sealed));
        continue;
      }
      Reader v(*plain);
      auto value = readValue(v);
      if (!v.atEnd()) throw Damaged{};
      record.setEncryptedValue(key, std::move(value));
    }
    if (!r.atEnd()) throw Damaged{};
  } catch (const Damaged&) {
    throw CloudError(ErrorCode::internalError,
                     "The stored fields of record " + inQuotes(id.recordName) + " are damaged and cannot be read.");
  }
}

ChangeToken encodeToken(const TokenContent& content) {
  Writer w;
  w.raw(kTokenMagic, sizeof kTokenMagic);
  w.u8(kTokenVersion);
  w.text(content.storeID);
  w.text(content.user);
  w.text(content.zoneName);
  w.i64(content.incarnation);
  w.i64(content.position);
  w.i64(content.baseline);
  return ChangeToken{w.take()};
}

std::optional<TokenContent> decodeToken(const ChangeToken& token) {
  try {
    Reader r(token.bytes);
    if (!r.rawEquals(kTokenMagic, sizeof kTokenMagic) || r.u8() != kTokenVersion) return std::nullopt;
    TokenContent c;
    c.storeID = r.text();
    c.user = r.text();
    c.zoneName = r.text();
    c.incarnation = r.i64();
    c.position = r.i64();
    c.baseline = r.i64();
    if (!r.atEnd()) return std::nullopt;
    return c;
  } catch (const Damaged&) {
    return std::nullopt;
  }
}

}  // namespace wayferry::cloud::detail
