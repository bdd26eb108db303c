// Opening the shared sign-in folder safely: private to the library.
// Another local user can create the folder's predictable path first, or point it somewhere else,
// so a folder is used only when it is a real directory (not a link) owned by this user and not
// writable by anyone else. Any thread; no in-process lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace korva::signin::detail {

using base::UniqueFd;

enum class FolderUse {
    Read,     // the folder must exist already; nothing is changed
    Prepare,  // create it (parents too, 0777 before the umask), then set 0700 on it
};

// An open descriptor of `dir` once it passed the checks, or why it was refused: an operating
// system message, or one of the texts below. Paths inside the folder are then opened relative
// to the descriptor, so a swapped path cannot redirect them.
std::expected<UniqueFd, std::string> open_signin_folder(const std::filesystem::path& dir, FolderUse use);

// One sign-in log line naming the folder and the reason it was refused. Bytes of the path that
// are not printable ASCII are written as \xNN, so a path cannot forge further lines.
void log_folder_refused(const std::filesystem::path& dir, std::string_view reason);

}  // namespace korva::signin::detail
