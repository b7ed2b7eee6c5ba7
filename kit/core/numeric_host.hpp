#pragma once
// Host texts that name resolution must never see.

#include <arpa/inet.h>

#include <string>
#include <string_view>

namespace wayferry {

// True when `host` reads as an IPv4 address only in a form other than four plain decimal numbers:
// leading zeros ("100.064.0.1", octal to the resolver), hex parts ("0x64.1.2.3"), fewer parts
// ("100.1"). The system's name resolution takes such a text for a different address (100.064.0.1
// becomes 100.52.0.1), so it is refused, never looked up. Strict dotted-decimal addresses are
// false here: they are addresses, taken as they are.
inline bool isAmbiguousNumericHost(std::string_view host) {
  const std::string text(host);
  in_addr address{};
  return ::inet_aton(text.c_str(), &address) != 0 && ::inet_pton(AF_INET, text.c_str(), &address) != 1;
}

}  // namespace wayferry
