#pragma once
// Judges the text a user enters as the device's tailnet address before anything is forwarded to
// it, and gives the caption shown beside the address field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wayferry {

struct TailscaleAddress {
  class Verdict {
  public:
    enum class Case { empty, tailnetIP, magicDNS, plausible, suspect };

    static Verdict empty() { return Verdict(Case::empty, {}); }
    static Verdict tailnetIP() { return Verdict(Case::tailnetIP, {}); }
    static Verdict magicDNS() { return Verdict(Case::magicDNS, {}); }
    static Verdict plausible() { return Verdict(Case::plausible, {}); }
    static Verdict suspect(std::string reason) { return Verdict(Case::suspect, std::move(reason)); }

    Case verdictCase() const noexcept { return case_; }
    // The explanation of a suspect verdict; empty for the other cases.
    const std::string& reason() const noexcept { return reason_; }

    // The caption: a fixed sentence per case, or the reason of a suspect verdict.
    std::string message() const;
    // tailnetIP, magicDNS and plausible may be used; empty and suspect may not.
    bool isAcceptable() const noexcept;

    friend bool operator==(const Verdict&, const Verdict&) = default;

  private:
    Verdict(Case verdictCase, std::string reason) : case_(verdictCase), reason_(std::move(reason)) {}
    Case case_;
    std::string reason_;
  };

  // Trims white space and line breaks from both ends, then applies, first match wins: empty;
  // contains a space; contains "/" or ":"; ends in ".local" (any case); an IPv4 address (tailnet
  // 100.64.0.0/10, other 100.x, private or loopback ranges, anything else); ends in ".ts.net" (any
  // case); anything else is plausible.
  static Verdict classify(std::string_view text);

  // Exactly four dot-separated pieces of ASCII digits, each read as a decimal number from 0 to 255
  // (leading zeros allowed: 100.064.0.1 is 100.64.0.1); nullopt otherwise. The same reader turns
  // the address into a socket address when it is forwarded to (decimalIPv4).
  static std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);

  // `text` without the white space and line breaks (Unicode separators, tab to carriage return and
  // U+0085) at either end. Invalid UTF-8 is left as it is.
  static std::string trimmed(std::string_view text);
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::TailscaleAddress::Verdict> {
  size_t operator()(const wayferry::TailscaleAddress::Verdict& verdict) const noexcept;
};
