#include "folder.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korva::signin::detail {

namespace {

constexpr std::string_view kReasonLink = "it is a link";
constexpr std::string_view kReasonNotFolder = "it is not a folder";
constexpr std::string_view kReasonForeign = "it is owned by another user";
constexpr std::string_view kReasonShared = "it is writable by other users";
constexpr std::string_view kRefusedLine = "[korva-signin] sign-in folder refused: ";

std::string os_message(int err) { return std::system_category().message(err); }

std::unexpected<std::string> refuse(std::string_view reason) { return std::unexpected(std::string(reason)); }

}  // namespace

std::expected<UniqueFd, std::string> open_signin_folder(const std::filesystem::path& dir, FolderUse use) {
    std::error_code made;
    if (use == FolderUse::Prepare) std::filesystem::create_directories(dir, made);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return refuse(kReasonLink);
            if (!S_ISDIR(st.st_mode)) return refuse(kReasonNotFolder);
        }
        return std::unexpected(made ? made.message() : os_message(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_message(errno));
    if (st.st_uid != ::geteuid()) return refuse(kReasonForeign);
    if (use == FolderUse::Prepare) {
        // Only ever on a folder of our own; a failure shows in the check below.
        (void)::fchmod(fd.get(), 0700);
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_message(errno));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse(kReasonShared);
    return fd;
}

void log_folder_refused(const std::filesystem::path& dir, std::string_view reason) {
    std::string line(kRefusedLine);
    for (const char ch : dir.native()) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            line.push_back(ch);
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
        line.append(hex);
    }
    line.append(" (").append(reason).append(")\n");
    // One call per line, so lines of several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace korva::signin::detail
