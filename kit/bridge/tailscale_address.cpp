#include "kit/bridge/tailscale_address.hpp"

#include <functional>

#include "kit/core/numeric_host.hpp"
#include "kit/core/unicode.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {
namespace {

constexpr std::string_view kSpacesReason = "Addresses don't contain spaces.";
constexpr std::string_view kSchemeReason = "Enter the address only \u2014 no scheme, path, or port.";
constexpr std::string_view kLocalNameReason =
    "A .local name only resolves on the network the device is joined to, which is the problem Wayferry exists "
    "to solve. Use the tailnet address instead.";
constexpr std::string_view kLocalNetworkReason =
    "That's a local network address. Your Mac needs the device's tailnet address, which starts with 100.";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string TailscaleAddress::trimmed(std::string_view text) {
  return unicode::trimmingWhitespaceAndNewlines(text);
}

std::optional<std::array<std::uint8_t, 4>> TailscaleAddress::parseIPv4(std::string_view text) {
  return decimalIPv4(text);
}

TailscaleAddress::Verdict TailscaleAddress::classify(std::string_view text) {
  // 1-2. Judge the trimmed text.
  const std::string address = trimmed(text);
  if (address.empty()) return Verdict::empty();

  // 3-4. Forms that cannot be a bare address.
  if (address.find(' ') != std::string::npos) return Verdict::suspect(std::string(kSpacesReason));
  if (address.find_first_of("/:") != std::string::npos) return Verdict::suspect(std::string(kSchemeReason));

  // 5. Names that only resolve on the device's own network.
  const std::string lower = unicode::lowercased(address);
  if (endsWith(lower, ".local")) return Verdict::suspect(std::string(kLocalNameReason));

  // 6. IPv4 addresses by range.
  if (const auto octets = parseIPv4(address)) {
    const int a = (*octets)[0];
    const int b = (*octets)[1];
    if (a == 100) return (b >= 64 && b <= 127) ? Verdict::tailnetIP() : Verdict::plausible();
    if (a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) {
      return Verdict::suspect(std::string(kLocalNetworkReason));
    }
    return Verdict::plausible();
  }

  // 7-8. MagicDNS names, then anything else.
  if (endsWith(lower, ".ts.net")) return Verdict::magicDNS();
  return Verdict::plausible();
}

std::string TailscaleAddress::Verdict::message() const {
  switch (case_) {
    case Case::empty:
      return "Find this in the Tailscale app on the device, or run `tailscale status`.";
    case Case::tailnetIP:
      return "Looks like a tailnet address.";
    case Case::magicDNS:
      return "Looks like a MagicDNS name.";
    case Case::plausible:
      return "Not a recognizable tailnet address. Wayferry will try it anyway.";
    case Case::suspect:
      return reason_;
  }
  return {};
}

bool TailscaleAddress::Verdict::isAcceptable() const noexcept {
  return case_ == Case::tailnetIP || case_ == Case::magicDNS || case_ == Case::plausible;
}

}  // namespace wayferry

size_t std::hash<wayferry::TailscaleAddress::Verdict>::operator()(
    const wayferry::TailscaleAddress::Verdict& verdict) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, static_cast<int>(verdict.verdictCase()));
  wayferry::hashCombineValue(seed, verdict.reason());
  return seed;
}
