#include "korva/signin/signout.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "folder.hpp"

namespace korva::signin {

namespace {

// max(now, previous + 1); the addition wraps at the 64-bit limit (done unsigned: no overflow).
std::int64_t next_stamp(std::int64_t now, std::int64_t previous) noexcept {
    const auto bumped = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) + 1u);
    return now > bumped ? now : bumped;
}

// Written to a fresh file beside the stamp and renamed over it, so a reader of any shell sees the
// old or the new stamp, never a partial one, and a link in place of the stamp is replaced, not
// followed. Every failure is ignored (readers treat a bad file as 0).
void write_stamp(const std::filesystem::path& dir, std::int64_t stamp) noexcept {
    try {
        const auto folder = detail::open_signin_folder(dir, detail::FolderUse::Read);
        if (!folder) return;
        const int dfd = folder->get();
        const std::string text = std::to_string(stamp) + "\n";
        const std::string temp = std::string(kStampFileName) + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".tmp";
        base::UniqueFd fd(::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) return;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        const bool closed = fd.close() == 0;
        if (done != text.size() || !closed || ::renameat(dfd, temp.c_str(), dfd, kStampFileName.data()) != 0) {
            (void)::unlinkat(dfd, temp.c_str(), 0);
        }
    } catch (...) {}
}

}  // namespace

std::expected<bool, SharedSigninError> sign_out_everywhere(const SigninContext& context) {
    auto lock = acquire_device_lock(context.dir, context.lock_wait);
    if (!lock) return std::unexpected(SharedSigninError::busy());

    const auto read = vault_read_record(context.vault);
    if (!read) return std::unexpected(SharedSigninError::no_vault());
    const bool had_record = read->has_value();

    // Best effort: the sign-out goes on offline just the same.
    if (had_record && context.client) auth_logout(*context.client, (*read)->refresh_token);

    if (!vault_delete(context.vault)) return std::unexpected(SharedSigninError::no_vault());

    std::error_code ec;
    std::filesystem::create_directories(context.dir, ec);
    const std::int64_t now = now_ms();
    const std::int64_t previous = read_signed_out_at(context.dir);
    write_stamp(context.dir, next_stamp(now, previous));

    lock->release();
    return had_record;
}

}  // namespace korva::signin
