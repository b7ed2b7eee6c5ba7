#pragma once
// Sealing of encrypted record values: AES-256-GCM with a random 96-bit nonce per value and the
// caller's associated data (record ID and key name), so a sealed value cannot be moved to another
// record or key unnoticed. Sealed form: nonce (12) | ciphertext | tag (16).
//
// The key is 32 random bytes kept in a file only its owner may read (0600, folder 0700). It is made
// on first use of a store that holds no sealed values yet; a person who shares one server between
// machines copies that file to the others. The store keeps the key's check value (`keyCheck`, a
// MAC of a fixed text under the key), by which a missing or different key is told apart before
// anything is sealed with it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/cloud/cloud.hpp"

namespace wayferry::cloud {

class ValueSealer {
public:
  using Key = std::array<std::uint8_t, 32>;

  explicit ValueSealer(const Key& key);
  ~ValueSealer();
  ValueSealer(const ValueSealer&) = delete;
  ValueSealer& operator=(const ValueSealer&) = delete;

  // A new random key (for stores that keep nothing, such as the in-memory engine).
  static Key randomKey();

  // Reads the key file, making it with a new random key when it does not exist. Throws CloudError
  // naming the file when it cannot be read or made, or does not hold exactly 32 bytes.
  static Key loadOrCreateKey(const std::filesystem::path& file);
  // The key in `file`, or nothing when there is no such file. Never waits on a FIFO or device: the
  // file is opened without blocking and must be a regular file of this user that no other user
  // may read or write, in a folder of this user (set to 0700). Throws CloudError naming the file
  // or folder otherwise.
  static std::optional<Key> loadKey(const std::filesystem::path& file);
  // Makes `file` with a new random key unless it exists, and returns the key it then holds (of two
  // processes making it at once, both end with the same key).
  static Key createKey(const std::filesystem::path& file);

  // $XDG_CONFIG_HOME/wayferry/cloud.key, else ~/.config/wayferry/cloud.key.
  static std::filesystem::path defaultKeyFile();

  // HMAC-SHA-256 of a fixed text under the key: tells keys apart without revealing them.
  Bytes keyCheck() const;

  Bytes seal(const Bytes& plain, std::string_view associatedData) const;
  // The plain bytes, or nothing when the sealed bytes fail authentication or are malformed.
  std::optional<Bytes> open(const Bytes& sealed, std::string_view associatedData) const;

private:
  struct Contexts;  // cipher contexts that keep the expanded key; one caller at a time
  Key key_;
  std::unique_ptr<Contexts> contexts_;
  mutable std::mutex mutex_;
};

}  // namespace wayferry::cloud
