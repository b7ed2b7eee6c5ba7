#include "kit/records/bonjour_service_catalog.hpp"

#include "kit/records/hashing.hpp"

namespace wayferry {

// MARK: BonjourServiceType

BonjourServiceType::BonjourServiceType(std::string_view text) {
  // 1. Drop trailing dots.
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  // 2. Drop one ".local" suffix (exact case), then the dots before it.
  constexpr std::string_view local = ".local";
  if (text.ends_with(local)) {
    text.remove_suffix(local.size());
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  }
  rawValue_ = std::string(text);
}

BonjourServiceType::BonjourServiceType(CoreDeviceServiceType coreDeviceType)
    : BonjourServiceType(coreDeviceType.rawValue()) {}

std::optional<BonjourServiceType> BonjourServiceType::fromRawValue(std::string_view rawValue) {
  if (rawValue.empty()) return std::nullopt;
  return BonjourServiceType(rawValue);
}

const BonjourServiceType& BonjourServiceType::remotePairing() {
  static const BonjourServiceType type("_remotepairing._tcp");
  return type;
}

const BonjourServiceType& BonjourServiceType::mobileDevice2() {
  static const BonjourServiceType type("_apple-mobdev2._tcp");
  return type;
}

std::vector<BonjourServiceType> BonjourServiceType::coreDeviceTypes() {
  return {BonjourServiceType("_remotepairing._tcp"), BonjourServiceType("_apple-mobdev2._tcp")};
}

std::optional<CoreDeviceServiceType> BonjourServiceType::coreDeviceType() const noexcept {
  return CoreDeviceServiceType::fromServiceType(rawValue_);
}

std::string_view BonjourServiceType::transport() const noexcept {
  return std::string_view(rawValue_).ends_with("._udp") ? "udp" : "tcp";
}

std::string BonjourServiceType::leadingLabel() const {
  std::size_t start = 0;
  while (start < rawValue_.size()) {
    const std::size_t end = rawValue_.find('.', start);
    const std::size_t stop = end == std::string::npos ? rawValue_.size() : end;
    if (stop > start) return rawValue_.substr(start, stop - start);
    start = stop + 1;
  }
  return rawValue_;
}

BonjourServiceType BonjourServiceType::fromJSON(const Json& json) {
  const std::string text = json::asString(json, "type");
  auto type = fromRawValue(text);
  if (!type) throw DecodingError::corrupted("empty service type");
  return *type;
}

// MARK: BonjourServiceCategory

std::string_view BonjourServiceCategory::rawValue() const noexcept {
  switch (value_) {
    case development: return "development";
    case appleContinuity: return "appleContinuity";
    case mediaAndDisplay: return "mediaAndDisplay";
    case filesAndSharing: return "filesAndSharing";
    case printingAndScanning: return "printingAndScanning";
    case network: return "network";
  }
  return {};
}

std::string_view BonjourServiceCategory::title() const noexcept {
  switch (value_) {
    case development: return "Development";
    case appleContinuity: return "Apple Continuity";
    case mediaAndDisplay: return "Media & Display";
    case filesAndSharing: return "Files & Sharing";
    case printingAndScanning: return "Printing & Scanning";
    case network: return "Network";
  }
  return {};
}

std::optional<BonjourServiceCategory> BonjourServiceCategory::fromRawValue(std::string_view rawValue) noexcept {
  for (Value value : allCases) {
    if (BonjourServiceCategory(value).rawValue() == rawValue) return BonjourServiceCategory(value);
  }
  return std::nullopt;
}

// MARK: BonjourServiceCatalog

namespace {

BonjourServiceDescriptor row(const BonjourServiceType& type, const char* displayName, const char* summary,
                             const char* symbolName, BonjourServiceCategory category, bool isCoreDevice) {
  return BonjourServiceDescriptor{type, displayName, summary, symbolName, category, isCoreDevice};
}

std::vector<BonjourServiceDescriptor> makeDescriptors() {
  return {
      row(BonjourServiceType::remotePairing(), "Xcode RemotePairing",
          "Advertised by an iPhone or iPad so Xcode can open its secure development tunnel. This is the record Wayferry carries to your Mac.",
          "hammer.fill", BonjourServiceCategory::development, true),
      row(BonjourServiceType::mobileDevice2(), "Wireless Device Discovery",
          "The long-standing record Apple's tooling uses to find a device over Wi-Fi. Published alongside RemotePairing and still consulted by parts of the toolchain.",
          "iphone.gen3.radiowaves.left.and.right", BonjourServiceCategory::development, true),
      row(BonjourServiceType("_ssh._tcp"), "SSH",
          "A machine offering remote shell access on port 22.",
          "terminal.fill", BonjourServiceCategory::development, false),
      row(BonjourServiceType("_sftp-ssh._tcp"), "SFTP",
          "File transfer over SSH, usually advertised by the same host as its SSH service.",
          "folder.badge.gearshape", BonjourServiceCategory::development, false),
      row(BonjourServiceType("_http._tcp"), "Web Server",
          "An HTTP server on the network — often a dev server, a router page, or a printer's admin page.",
          "globe", BonjourServiceCategory::development, false),
      row(BonjourServiceType("_workstation._tcp"), "Workstation",
          "A computer announcing itself by name and Ethernet address. macOS and most Linux desktops publish this automatically.",
          "desktopcomputer", BonjourServiceCategory::development, false),
      row(BonjourServiceType("_adb-tls-connect._tcp"), "Android Debug Bridge",
          "An Android device offering wireless debugging to adb.",
          "ladybug.fill", BonjourServiceCategory::development, false),
      row(BonjourServiceType("_companion-link._tcp"), "Continuity",
          "How Apple devices signed into the same account find each other for Handoff, Universal Clipboard, and Sidecar.",
          "link", BonjourServiceCategory::appleContinuity, false),
      row(BonjourServiceType("_rdlink._tcp"), "Continuity Relay",
          "A companion transport Apple devices use for Continuity features. Its instance name is a rotating identifier, not a device name.",
          "antenna.radiowaves.left.and.right", BonjourServiceCategory::appleContinuity, false),
      row(BonjourServiceType("_device-info._tcp"), "Device Info",
          "A metadata-only record carrying a host's model identifier and OS build. It has no port to connect to.",
          "info.circle.fill", BonjourServiceCategory::appleContinuity, false),
      row(BonjourServiceType("_apple-mobdev._tcp"), "Legacy Device Sync",
          "The first-generation Wi-Fi sync record. Rarely seen on current iOS versions.",
          "arrow.triangle.2.circlepath", BonjourServiceCategory::appleContinuity, false),
      row(BonjourServiceType("_hap._tcp"), "HomeKit Accessory",
          "A smart-home accessory speaking the HomeKit Accessory Protocol.",
          "house.fill", BonjourServiceCategory::appleContinuity, false),
      row(BonjourServiceType("_touch-able._tcp"), "Remote Control",
          "An Apple TV or iTunes library that accepts control from the Remote app.",
          "appletvremote.gen4.fill", BonjourServiceCategory::appleContinuity, false),
      row(BonjourServiceType("_airplay._tcp"), "AirPlay",
          "A receiver that can accept screen mirroring or video — an Apple TV, a Mac, or a smart TV.",
          "airplayvideo", BonjourServiceCategory::mediaAndDisplay, false),
      row(BonjourServiceType("_raop._tcp"), "AirPlay Audio",
          "Remote Audio Output — the audio half of AirPlay. Speakers and receivers advertise this separately from video.",
          "hifispeaker.fill", BonjourServiceCategory::mediaAndDisplay, false),
      row(BonjourServiceType("_googlecast._tcp"), "Chromecast",
          "A Google Cast receiver — a Chromecast, an Android TV, or a Cast-enabled speaker.",
          "tv.badge.wifi", BonjourServiceCategory::mediaAndDisplay, false),
      row(BonjourServiceType("_spotify-connect._tcp"), "Spotify Connect",
          "A speaker or app that Spotify playback can be handed off to.",
          "music.note", BonjourServiceCategory::mediaAndDisplay, false),
      row(BonjourServiceType("_sonos._tcp"), "Sonos",
          "A Sonos speaker or component announcing itself for control by the Sonos app.",
          "hifispeaker.2.fill", BonjourServiceCategory::mediaAndDisplay, false),
      row(BonjourServiceType("_smb._tcp"), "SMB File Sharing",
          "A file server speaking SMB — a NAS, a Mac with File Sharing on, or a Windows machine.",
          "externaldrive.connected.to.line.below.fill", BonjourServiceCategory::filesAndSharing, false),
      row(BonjourServiceType("_afpovertcp._tcp"), "AFP File Sharing",
          "Apple Filing Protocol, the file-sharing protocol macOS used before SMB. Mostly older NAS devices now.",
          "externaldrive.fill", BonjourServiceCategory::filesAndSharing, false),
      row(BonjourServiceType("_rfb._tcp"), "Screen Sharing",
          "A machine accepting VNC screen sharing — a Mac with Screen Sharing enabled, or any VNC server.",
          "macwindow.on.rectangle", BonjourServiceCategory::filesAndSharing, false),
      row(BonjourServiceType("_webdav._tcp"), "WebDAV",
          "A file share served over HTTP, mountable in the Finder without any extra client.",
          "folder.fill.badge.gearshape", BonjourServiceCategory::filesAndSharing, false),
      row(BonjourServiceType("_ipp._tcp"), "Printer (IPP)",
          "A printer speaking the Internet Printing Protocol. AirPrint printers advertise this.",
          "printer.fill", BonjourServiceCategory::printingAndScanning, false),
      row(BonjourServiceType("_ipps._tcp"), "Printer (IPP over TLS)",
          "The same printing protocol as IPP, carried over TLS. Modern AirPrint printers advertise both.",
          "printer.fill.and.paper.fill", BonjourServiceCategory::printingAndScanning, false),
      row(BonjourServiceType("_printer._tcp"), "Printer (LPD)",
          "A printer speaking the older Line Printer Daemon protocol.",
          "printer", BonjourServiceCategory::printingAndScanning, false),
      row(BonjourServiceType("_scanner._tcp"), "Scanner",
          "A network scanner or the scanning half of a multifunction printer.",
          "scanner.fill", BonjourServiceCategory::printingAndScanning, false),
      row(BonjourServiceType("_sleep-proxy._udp"), "Sleep Proxy",
          "A device answering on behalf of sleeping machines so they can be woken on demand.",
          "powersleep", BonjourServiceCategory::network, false),
      row(BonjourServiceType("_homekit._tcp"), "HomeKit Bridge",
          "A hub or bridge exposing other accessories to HomeKit.",
          "homekit", BonjourServiceCategory::network, false),
  };
}

}  // namespace

const std::vector<BonjourServiceDescriptor>& BonjourServiceCatalog::descriptors() {
  static const std::vector<BonjourServiceDescriptor> table = makeDescriptors();
  return table;
}

const std::unordered_map<BonjourServiceType, BonjourServiceDescriptor>& BonjourServiceCatalog::descriptorsByType() {
  static const std::unordered_map<BonjourServiceType, BonjourServiceDescriptor> map = [] {
    std::unordered_map<BonjourServiceType, BonjourServiceDescriptor> byType;
    for (const auto& descriptor : descriptors()) byType.emplace(descriptor.type, descriptor);  // first row wins
    return byType;
  }();
  return map;
}

BonjourServiceDescriptor BonjourServiceCatalog::descriptor(const BonjourServiceType& type) {
  const auto& byType = descriptorsByType();
  const auto it = byType.find(type);
  return it != byType.end() ? it->second : fallbackDescriptor(type);
}

BonjourServiceDescriptor BonjourServiceCatalog::fallbackDescriptor(const BonjourServiceType& type) {
  const std::string label = type.leadingLabel();
  std::string displayName = label.starts_with('_') ? label.substr(1) : label;
  return BonjourServiceDescriptor{
      type,
      std::move(displayName),
      "A service type Wayferry does not have a description for. The raw type is " + type.rawValue() + ".",
      "questionmark.circle",
      BonjourServiceCategory::network,
      false,
  };
}

std::vector<BonjourServiceType> BonjourServiceCatalog::knownTypes() {
  std::vector<BonjourServiceType> types;
  for (const auto& descriptor : descriptors()) types.push_back(descriptor.type);
  return types;
}

std::size_t BonjourServiceCatalog::sortIndex(const BonjourServiceType& type) {
  const auto& table = descriptors();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].type == type) return i;
  }
  return table.size();
}

}  // namespace wayferry

size_t std::hash<wayferry::BonjourServiceDescriptor>::operator()(
    const wayferry::BonjourServiceDescriptor& d) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, d.type);
  wayferry::hashCombineValue(seed, d.displayName);
  wayferry::hashCombineValue(seed, d.summary);
  wayferry::hashCombineValue(seed, d.symbolName);
  wayferry::hashCombineValue(seed, d.category);
  wayferry::hashCombineValue(seed, d.isCoreDevice);
  return seed;
}
