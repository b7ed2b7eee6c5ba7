#include "platform/cloud/files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/cloud/cloud.hpp"

namespace wayferry::cloud {

std::filesystem::path userFolder(const char* envVar, const char* fallback) {
  const char* base = std::getenv(envVar);
  if (base && base[0] == '/') return std::filesystem::path(base) / "wayferry";
  const char* home = std::getenv("HOME");
  std::string homeFolder = home && home[0] == '/' ? home : "";
  if (homeFolder.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) homeFolder = pw->pw_dir;
  }
  if (homeFolder.empty())
    throw CloudError(ErrorCode::internalError, "The home folder of this user is unknown, so the cloud store has no place.");
  return std::filesystem::path(homeFolder) / fallback / "wayferry";
}

void makePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      throw CloudError(ErrorCode::internalError, "The folder " + built.string() + " could not be made: " + systemText(errno) + ".");
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(folder.c_str(), 0700);
  requireOwnFolder(folder);
}

void requireOwnFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw CloudError(ErrorCode::internalError, "The folder " + folder.string() + " is not a folder.");
  if (st.st_uid != ::geteuid())
    throw CloudError(ErrorCode::internalError, "The folder " + folder.string() + " belongs to another user (uid " +
                                                   std::to_string(st.st_uid) +
                                                   "); Wayferry keeps its store and key only in folders of your own "
                                                   "(chown it to yourself, or remove it).");
  if ((st.st_mode & 022) != 0)
    throw CloudError(ErrorCode::internalError, "The folder " + folder.string() +
                                                   " may be changed by other users; allow only its owner (chmod 700).");
}

std::string systemText(int error) { return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")"; }

}  // namespace wayferry::cloud
