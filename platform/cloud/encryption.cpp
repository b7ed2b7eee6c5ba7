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
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "kit/core/uuid.hpp"
#include "platform/cloud/files.hpp"

namespace wayferry::cloud {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// The cipher is looked up once.
const EVP_CIPHER* aes256gcm() {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

CloudError keyFileError(const std::filesystem::path& file, const std::string& what) {
  return CloudError(ErrorCode::internalError, "The encryption key file " + file.string() + " " + what + ".");
}

}  // namespace

// Each context is set up with the key once; every value then sets only its own nonce.
struct ValueSealer::Contexts {
  Context seal{EVP_CIPHER_CTX_new()};
  Context open{EVP_CIPHER_CTX_new()};
};

ValueSealer::ValueSealer(const Key& key) : key_(key), contexts_(std::make_unique<Contexts>()) {
  const bool ok = contexts_->seal && contexts_->open &&
                  EVP_EncryptInit_ex(contexts_->seal.get(), aes256gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(contexts_->seal.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(contexts_->seal.get(), nullptr, nullptr, key_.data(), nullptr) == 1 &&
                  EVP_DecryptInit_ex(contexts_->open.get(), aes256gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(contexts_->open.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(contexts_->open.get(), nullptr, nullptr, key_.data(), nullptr) == 1;
  if (!ok) throw CloudError::withCode(ErrorCode::internalError, "could not set up encryption");
}

ValueSealer::~ValueSealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

ValueSealer::Key ValueSealer::randomKey() {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw CloudError::withCode(ErrorCode::internalError, "no random bytes for an encryption key");
  return key;
}

std::filesystem::path ValueSealer::defaultKeyFile() { return userFolder("XDG_CONFIG_HOME", ".config") / "cloud.key"; }

ValueSealer::Key ValueSealer::loadOrCreateKey(const std::filesystem::path& file) {
  if (auto key = loadKey(file)) return *key;
  return createKey(file);
}

ValueSealer::Key ValueSealer::createKey(const std::filesystem::path& file) {
  makePrivateFolder(file.parent_path());
  Key key = randomKey();
  // Written under a temporary name and linked into place, so two processes making the key at once
  // end with one key that both read back below.
  const auto temp = file.string() + ".new." + newUUIDString();  // two stores of one process may make it at once
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) throw keyFileError(file, "could not be created: " + systemText(errno));
  const bool written = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(out) == 0;
  const int writeErrno = errno;
  ::close(out);
  OPENSSL_cleanse(key.data(), key.size());
  if (!written) {
    ::unlink(temp.c_str());
    throw keyFileError(file, "could not be written: " + systemText(writeErrno));
  }
  const int linked = ::link(temp.c_str(), file.c_str());
  const int linkErrno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && linkErrno != EEXIST) throw keyFileError(file, "could not be created: " + systemText(linkErrno));
  auto made = loadKey(file);
  if (!made) throw keyFileError(file, "vanished while it was made");
  return *made;
}

std::optional<ValueSealer::Key> ValueSealer::loadKey(const std::filesystem::path& file) {
  // 1. Open without blocking (a FIFO or device would otherwise hang here) and without following a
  //    link; nothing is read before the checks.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) throw keyFileError(file, "could not be opened: " + systemText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // 2. A regular file of this user that no one else may read or write, in a folder of this user.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw keyFileError(file, "is not a regular file");
  makePrivateFolder(file.parent_path());  // there already: tightened when ours, else refused
  if (st.st_uid != ::geteuid())
    throw keyFileError(file, "belongs to another user (uid " + std::to_string(st.st_uid) +
                                 "); only a key file of your own is used (chown it to yourself, or remove it)");
  if ((st.st_mode & 077) != 0)
    throw keyFileError(file, "may be read by other users; allow only its owner (chmod 600)");
  // 3. Exactly 32 bytes.
  Key key;
  std::uint8_t buffer[33];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n != static_cast<ssize_t>(key.size())) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    throw keyFileError(file, "does not hold a 32-byte key");
  }
  std::memcpy(key.data(), buffer, key.size());
  OPENSSL_cleanse(buffer, sizeof buffer);
  return key;
}

Bytes ValueSealer::keyCheck() const {
  static constexpr char kText[] = "Wayferry cloud key check 1";
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(kText),
            sizeof kText - 1, mac.data(), &size))
    throw CloudError::withCode(ErrorCode::internalError, "the key check value could not be computed");
  mac.resize(size);
  return mac;
}

Bytes ValueSealer::seal(const Bytes& plain, std::string_view associatedData) const {
  Bytes out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), kNonceSize) != 1)
    throw CloudError::withCode(ErrorCode::internalError, "no random bytes for encryption");
  std::lock_guard lock(mutex_);
  EVP_CIPHER_CTX* c = contexts_->seal.get();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, out.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(associatedData.data()),
                              static_cast<int>(associatedData.size())) == 1 &&
            EVP_EncryptUpdate(c, out.data() + kNonceSize, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) == 1;
  if (!ok) throw CloudError::withCode(ErrorCode::internalError, "a value could not be encrypted");
  return out;
}

std::optional<Bytes> ValueSealer::open(const Bytes& sealed, std::string_view associatedData) const {
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kNonceSize - kTagSize;
  Bytes plain(size + 1);  // never empty, so data() is never null
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  std::lock_guard lock(mutex_);
  EVP_CIPHER_CTX* c = contexts_->open.get();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, sealed.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(associatedData.data()),
                              static_cast<int>(associatedData.size())) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &len, sealed.data() + kNonceSize, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(size);
  return plain;
}

}  // namespace wayferry::cloud
