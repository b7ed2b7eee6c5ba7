#pragma once
// SHA-256 digests (OpenSSL EVP).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace wayferry {

using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest sha256(std::span<const std::uint8_t> bytes);

// Digest of a whole regular file, memory-mapped when possible. nullopt when the path is not a
// regular file or cannot be opened or read completely; never waits on a FIFO or device.
std::optional<SHA256Digest> sha256OfFile(const std::filesystem::path& path);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace wayferry
