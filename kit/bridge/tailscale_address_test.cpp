#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kit/bridge/tailscale_address.hpp"

namespace wayferry {
namespace {

using Verdict = TailscaleAddress::Verdict;

const std::string kSpaces = "Addresses don't contain spaces.";
const std::string kScheme = "Enter the address only \xE2\x80\x94 no scheme, path, or port.";
const std::string kLocalName =
    "A .local name only resolves on the network the device is joined to, which is the problem Wayferry exists to "
    "solve. Use the tailnet address instead.";
const std::string kLocalNetwork =
    "That's a local network address. Your Mac needs the device's tailnet address, which starts with 100.";

TEST(TailscaleAddressTest, ClassifiesEveryForm) {
  struct Case {
    std::string text;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"  100.101.102.103\n", Verdict::tailnetIP()},
      {"100.64.0.0", Verdict::tailnetIP()},
      {"100.127.255.255", Verdict::tailnetIP()},
      {"100.063.1.1", Verdict::plausible()},
      {"100.63.1.1", Verdict::plausible()},
      {"100.128.0.1", Verdict::plausible()},
      {"10.0.0.5", Verdict::suspect(kLocalNetwork)},
      {"127.0.0.1", Verdict::suspect(kLocalNetwork)},
      {"172.16.4.2", Verdict::suspect(kLocalNetwork)},
      {"172.31.0.1", Verdict::suspect(kLocalNetwork)},
      {"192.168.1.20", Verdict::suspect(kLocalNetwork)},
      // Leading zeros are decimal.
      {"010.0.0.5", Verdict::suspect(kLocalNetwork)},
      {"100.064.0.1", Verdict::tailnetIP()},
      {"100.64.0.0255", Verdict::tailnetIP()},
      {"1.2.3.04", Verdict::plausible()},
      {"172.15.0.1", Verdict::plausible()},
      {"172.32.0.1", Verdict::plausible()},
      {"192.169.0.1", Verdict::plausible()},
      {"8.8.8.8", Verdict::plausible()},
      {"phone.tail1234.TS.NET", Verdict::magicDNS()},
      {"phone.tail1234.ts.net", Verdict::magicDNS()},
      {"iPhone.LOCAL", Verdict::suspect(kLocalName)},
      {"iphone.local", Verdict::suspect(kLocalName)},
      {"iphone.local.", Verdict::plausible()},
      {"100.64.1", Verdict::plausible()},
      {"100.64.1.256", Verdict::plausible()},
      {"100.64..1", Verdict::plausible()},
      {"100.64.1.1.", Verdict::plausible()},
      {"1.100.64.1.1", Verdict::plausible()},
      {"100.+64.1.1", Verdict::plausible()},
      {"http://100.100.1.1", Verdict::suspect(kScheme)},
      {"100.100.1.1:62078", Verdict::suspect(kScheme)},
      {"fd7a:115c:a1e0::1", Verdict::suspect(kScheme)},
      {"my phone", Verdict::suspect(kSpaces)},
      {"my phone.local", Verdict::suspect(kSpaces)},
      {"my\tphone", Verdict::plausible()},
      {"my\nphone", Verdict::plausible()},
      {"", Verdict::empty()},
      {" \n\t\r\n ", Verdict::empty()},
      {"\xC2\xA0\xE2\x80\xA8", Verdict::empty()},  // no-break space, line separator
      {"\xC2\xA0" "100.100.1.1\xE2\x80\x83", Verdict::tailnetIP()},
      {"iphone", Verdict::plausible()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TailscaleAddress::classify(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(TailscaleAddressTest, CaptionsAndAcceptance) {
  struct Case {
    Verdict verdict;
    std::string message;
    bool acceptable;
  };
  const std::vector<Case> cases = {
      {Verdict::empty(), "Find this in the Tailscale app on the device, or run `tailscale status`.", false},
      {Verdict::tailnetIP(), "Looks like a tailnet address.", true},
      {Verdict::magicDNS(), "Looks like a MagicDNS name.", true},
      {Verdict::plausible(), "Not a recognizable tailnet address. Wayferry will try it anyway.", true},
      {Verdict::suspect(kSpaces), kSpaces, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.verdict.message(), c.message);
    EXPECT_EQ(c.verdict.isAcceptable(), c.acceptable) << c.message;
  }
  EXPECT_NE(Verdict::suspect("a"), Verdict::suspect("b"));
  EXPECT_NE(std::hash<Verdict>{}(Verdict::suspect("a")), std::hash<Verdict>{}(Verdict::suspect("b")));
}

TEST(TailscaleAddressTest, ParsesDottedDecimalQuadsWithLeadingZeros) {
  using Octets = std::array<std::uint8_t, 4>;
  EXPECT_EQ(TailscaleAddress::parseIPv4("100.64.0.255"), (Octets{100, 64, 0, 255}));
  EXPECT_EQ(TailscaleAddress::parseIPv4("0.0.0.0"), (Octets{0, 0, 0, 0}));
  EXPECT_EQ(TailscaleAddress::parseIPv4("1.2.3.04"), (Octets{1, 2, 3, 4}));
  EXPECT_EQ(TailscaleAddress::parseIPv4("100.064.0.1"), (Octets{100, 64, 0, 1}));
  EXPECT_EQ(TailscaleAddress::parseIPv4("010.000.00000000000000000000000001.9"), (Octets{10, 0, 1, 9}));
  for (const char* text : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.0256", "1..3.4", ".1.2.3", "1.2.3.4.", "-1.2.3.4",
                           "+1.2.3.4", "1.2.3.4 ", "1.2.3.99999999999999999999999", "\xD9\xA1.2.3.4", "a.b.c.d"}) {
    EXPECT_EQ(TailscaleAddress::parseIPv4(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace wayferry
