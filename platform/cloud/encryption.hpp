#pragma once
// Sealing of encrypted record values: AES-256-GCM with a random 96-bit nonce per value and the
// caller's associated data (record ID and key name), so a sealed value cannot be moved to another
// record or key unnoticed. Sealed form: nonce (12) | ciphertext | tag (16).
//
// The key is 32 random bytes kept in a file only its owner may read (0600, folder 0700). It is made
// on first use; a person who shares one server between machines copies that file to the others.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/cloud/cloud.hpp"

namespace wayferry::cloud {

class ValueSealer {
public:
  using Key = std::array<std::uint8_t, 32>;

  explicit ValueSealer(const Key& key) : key_(key) {}
  ~ValueSealer();
  ValueSealer(const ValueSealer&) = delete;
  ValueSealer& operator=(const ValueSealer&) = delete;

  // A new random key (for stores that keep nothing, such as the in-memory engine).
  static Key randomKey();

  // Reads the key file, making it with a new random key when it does not exist. Throws CloudError
  // naming the file when it cannot be read or made, or does not hold exactly 32 bytes.
  static Key loadOrCreateKey(const std::filesystem::path& file);

  // $XDG_CONFIG_HOME/wayferry/cloud.key, else ~/.config/wayferry/cloud.key.
  static std::filesystem::path defaultKeyFile();

  Bytes seal(const Bytes& plain, std::string_view associatedData) const;
  // The plain bytes, or nothing when the sealed bytes fail authentication or are malformed.
  std::optional<Bytes> open(const Bytes& sealed, std::string_view associatedData) const;

private:
  Key key_;
};

}  // namespace wayferry::cloud
