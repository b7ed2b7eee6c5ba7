#pragma once
// File-system helpers of the cloud engines.

#include <filesystem>
#include <string>

namespace wayferry::cloud {

// $<envVar>/wayferry when that variable holds an absolute path, else $HOME/<fallback>/wayferry.
std::filesystem::path userFolder(const char* envVar, const char* fallback);

// Makes `folder` and its missing parents; a folder made here gets mode 0700 and the last
// component is set to 0700 when it belongs to us; one of another user is refused
// (requireOwnFolder). Throws CloudError naming the folder.
void makePrivateFolder(const std::filesystem::path& folder);

// Refuses (CloudError naming it) a folder that is not a folder of this user, or that other users
// may change: the files in it would not be this user's alone.
void requireOwnFolder(const std::filesystem::path& folder);

// strerror text of an errno value with the number in parentheses, e.g. "Permission denied (13)".
std::string systemText(int error);

}  // namespace wayferry::cloud
