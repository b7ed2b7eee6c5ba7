#include "kit/core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kit/core/file_descriptor.hpp"

namespace wayferry {
namespace {

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Hasher {
public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void* data, size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  std::optional<SHA256Digest> finish() {
    SHA256Digest digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
      return std::nullopt;
    }
    return digest;
  }

private:
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx_;
  bool ok_ = false;
};

}  // namespace

SHA256Digest sha256(std::span<const std::uint8_t> bytes) {
  Hasher hasher;
  hasher.update(bytes.data(), bytes.size());
  auto digest = hasher.finish();
  if (!digest) throw std::runtime_error("SHA-256 is unavailable.");
  return *digest;
}

std::optional<SHA256Digest> sha256OfFile(const std::filesystem::path& path) {
  // 1. Only a regular file: opening a FIFO or a device for reading may wait for a peer forever.
  //    Checked before the open, and again on the opened file in case the path changed between;
  //    the open itself never waits.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<size_t>(info.st_size);

  Hasher hasher;
  if (size > 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped != MAP_FAILED) {
      hasher.update(mapped, size);
      ::munmap(mapped, size);
      return hasher.finish();
    }
  }
  // Fall back to reading when mapping is not allowed (or the file is empty).
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
  }
  return hasher.finish();
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace wayferry
