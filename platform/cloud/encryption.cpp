#include "platform/cloud/encryption.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/cloud/files.hpp"

namespace wayferry::cloud {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

Context newContext() {
  Context c(EVP_CIPHER_CTX_new());
  if (!c) throw CloudError::withCode(ErrorCode::internalError, "could not set up encryption");
  return c;
}

CloudError keyFileError(const std::filesystem::path& file, const std::string& what) {
  return CloudError(ErrorCode::internalError, "The encryption key file " + file.string() + " " + what + ".");
}

}  // namespace

ValueSealer::~ValueSealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

ValueSealer::Key ValueSealer::randomKey() {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw CloudError::withCode(ErrorCode::internalError, "no random bytes for an encryption key");
  return key;
}

std::filesystem::path ValueSealer::defaultKeyFile() { return userFolder("XDG_CONFIG_HOME", ".config") / "cloud.key"; }

ValueSealer::Key ValueSealer::loadOrCreateKey(const std::filesystem::path& file) {
  Key key;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    makePrivateFolder(file.parent_path());
    key = randomKey();
    // Written under a temporary name and linked into place, so two processes making the key at
    // once end with one key that both read back below.
    const auto temp = file.string() + ".new." + std::to_string(::getpid());
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) throw keyFileError(file, "could not be created: " + systemText(errno));
    const bool written = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(out) == 0;
    const int writeErrno = errno;
    ::close(out);
    if (!written) {
      ::unlink(temp.c_str());
      throw keyFileError(file, "could not be written: " + systemText(writeErrno));
    }
    const int linked = ::link(temp.c_str(), file.c_str());
    const int linkErrno = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && linkErrno != EEXIST) throw keyFileError(file, "could not be created: " + systemText(linkErrno));
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) throw keyFileError(file, "could not be opened: " + systemText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw keyFileError(file, "is not a regular file");
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    throw keyFileError(file, "may be read by other users; allow only its owner (chmod 600)");
  }
  std::uint8_t buffer[33];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    throw keyFileError(file, "does not hold a 32-byte key");
  }
  std::memcpy(key.data(), buffer, key.size());
  OPENSSL_cleanse(buffer, sizeof buffer);
  return key;
}

Bytes ValueSealer::seal(const Bytes& plain, std::string_view associatedData) const {
  Bytes out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), kNonceSize) != 1)
    throw CloudError::withCode(ErrorCode::internalError, "no random bytes for encryption");
  auto c = newContext();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key_.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associatedData.data()),
                              static_cast<int>(associatedData.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), out.data() + kNonceSize, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) == 1;
  if (!ok) throw CloudError::withCode(ErrorCode::internalError, "a value could not be encrypted");
  return out;
}

std::optional<Bytes> ValueSealer::open(const Bytes& sealed, std::string_view associatedData) const {
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kNonceSize - kTagSize;
  Bytes plain(size + 1);  // never empty, so data() is never null
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  auto c = newContext();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key_.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associatedData.data()),
                              static_cast<int>(associatedData.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), plain.data(), &len, sealed.data() + kNonceSize, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), plain.data() + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(size);
  return plain;
}

}  // namespace wayferry::cloud
