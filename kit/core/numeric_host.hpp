#pragma once
// IPv4 texts: the one reader of dotted-decimal addresses, the address a host text names by itself,
// and the numeric texts that name resolution must never see.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/address.hpp>

namespace wayferry {

using IPv4Octets = std::array<std::uint8_t, 4>;

// The four values of `text` when it is exactly four pieces separated by dots, each one or more
// ASCII digits read as a decimal number from 0 to 255; nullopt otherwise (an empty piece, a sign,
// white space, any other character). Leading zeros are decimal: "010" reads as 10, so
// "100.064.0.1" is 100.64.0.1. The system's own address reader would take 064 as octal (52), which
// is why every socket address made from an entered or stored text comes from these four values,
// never from the text.
inline std::optional<IPv4Octets> decimalIPv4(std::string_view text) {
  IPv4Octets octets{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == octets.size() || piece.empty()) return std::nullopt;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 255) return std::nullopt;
    }
    octets[count++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != octets.size()) return std::nullopt;
  return octets;
}

// The address that `host` names by itself, without name resolution: four decimal pieces (read by
// decimalIPv4) as an IPv4 address, or an IPv6 address text; nullopt for anything else.
inline std::optional<asio::ip::address> literalAddress(std::string_view host) {
  if (const auto octets = decimalIPv4(host)) return asio::ip::address(asio::ip::address_v4(*octets));
  std::error_code notIPv6;
  const auto address = asio::ip::make_address_v6(std::string(host), notIPv6);
  if (notIPv6) return std::nullopt;
  return asio::ip::address(address);
}

// True when the system's address reader takes `host` for an IPv4 address that is not four decimal
// pieces: hex parts ("0x64.1.2.3"), fewer parts ("100.1", "1684013057"), or characters after white
// space ("1.2.3.4 x"). Name resolution would reach an address that the text does not show, so such
// a text is never looked up. Texts that decimalIPv4 reads are false here: they are addresses.
inline bool isAmbiguousNumericHost(std::string_view host) {
  const std::string text(host);
  in_addr address{};
  return ::inet_aton(text.c_str(), &address) != 0 && !decimalIPv4(host);
}

}  // namespace wayferry
