#include "commands/updater.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <base/text.hpp>
#include <base/unique_fd.hpp>

#include "commands/child_process.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kBadName = "bad installer name";
constexpr std::string_view kUnsupportedKind = "unsupported installer kind";
constexpr std::string_view kBadBase64 = "bad base64";
constexpr std::string_view kNoDownload = "no download in progress";
constexpr std::string_view kIncomplete = "incomplete download";
constexpr std::string_view kSizeMismatch = "size mismatch";
constexpr std::string_view kFailedToStart = "Failed to start installer: ";
constexpr std::string_view kFolderName = "korva-update";
constexpr std::string_view kDefaultTmp = "/tmp";
constexpr std::string_view kDesktopOpener = "xdg-open";
constexpr std::size_t kMaxNameBytes = 128;
constexpr auto kExitDelay = std::chrono::milliseconds(900);

std::string os_error_text(int err) { return std::system_category().message(err); }

bool ends_with_kind(std::string_view lower, std::string_view suffix) { return lower.ends_with(suffix); }

// The download folder, made or checked so that only this user can change what lies in it: a
// folder someone else made first (or a link planted in its place) could swap the installer
// between the last chunk and its launch. An open descriptor of the checked folder.
std::expected<base::UniqueFd, std::string> open_download_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto parent = folder.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.message());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string shown = path_text(folder);
    if (!fd) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR)
            return std::unexpected("download folder " + shown + " refused: not a real directory");
        return std::unexpected(os_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return std::unexpected(os_error_text(err));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected("download folder " + shown + " refused: owned by another user");
    }
    // The maker's other shells share this folder and may have made it under a looser umask; ours
    // alone, it is tightened through the descriptor checked above, never through its name.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        const int err = errno;
        return std::unexpected(os_error_text(err));
    }
    return fd;
}

std::expected<void, std::string> append_to_file(const std::filesystem::path& path, const std::uint8_t* data,
                                                std::size_t size) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error_text(errno));
    while (size > 0) {
        const ssize_t n = ::write(fd.get(), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    // A write is only sure once its close succeeded.
    if (const int err = fd.close(); err != 0 && err != EINTR) return std::unexpected(os_error_text(err));
    return {};
}

// Emitted as text: keel::Json would sort the members.
keel::Status emit_update_progress(const keel::App& app, const ChunkProgress& progress) {
    return app.emit_serialized(kUpdateProgressEvent, progress_payload_text(progress));
}

void exit_after_install(keel::App app) {
    std::this_thread::sleep_for(kExitDelay);
    // keel ends the process itself with this code once its loop is gone.
    app.exit(0);
}

// Symbol values of the base64 alphabet; the rest mark what the byte does.
constexpr std::uint8_t kSkip = 0x40;
constexpr std::uint8_t kEnd = 0x41;
constexpr std::uint8_t kBad = 0x80;

constexpr auto kBase64Table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kBad);
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::uint8_t>(i);
        t['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['\t'] = t['\n'] = t['\r'] = t[' '] = kSkip;
    t['='] = kEnd;
    return t;
}();

constexpr std::uint32_t kQuadNotSymbol = 0x80000000u;
template <int Shift>
constexpr auto quad_table() {
    std::array<std::uint32_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = kBase64Table[i] < 64 ? std::uint32_t{kBase64Table[i]} << Shift : kQuadNotSymbol;
    return t;
}
constexpr auto kQuad0 = quad_table<18>(), kQuad1 = quad_table<12>(), kQuad2 = quad_table<6>(), kQuad3 = quad_table<0>();

}  // namespace

// ---- UpdateSlot ------------------------------------------------------------------------------

struct UpdateSlot::Guard::Core {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
    UpdateRecord record;
};

UpdateSlot::Guard::Guard(Core* core, std::unique_lock<std::mutex> lock)
    : core_(core), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

UpdateSlot::Guard::~Guard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) core_->poisoned.store(true);
}

UpdateRecord& UpdateSlot::Guard::operator*() noexcept { return core_->record; }
UpdateRecord* UpdateSlot::Guard::operator->() noexcept { return &core_->record; }

UpdateSlot::UpdateSlot() : core_(std::make_unique<Guard::Core>()) {}
UpdateSlot::UpdateSlot(UpdateSlot&&) noexcept = default;
UpdateSlot& UpdateSlot::operator=(UpdateSlot&&) noexcept = default;
UpdateSlot::~UpdateSlot() = default;

std::expected<UpdateSlot::Guard, std::string> UpdateSlot::lock() {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (core_->poisoned.load()) return std::unexpected(std::string(kStatePoisoned));
    return Guard(core_.get(), std::move(lock));
}

bool UpdateSlot::is_poisoned() const noexcept { return core_->poisoned.load(); }

void manage_update_slot(const keel::App& app) { app.manage(UpdateSlot{}); }

// ---- parts -----------------------------------------------------------------------------------

bool lenient_base64_decode(std::string_view in, std::vector<std::uint8_t>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    out.resize(n / 4 * 3 + 8);  // slack for the overlapping stores of the fast loop
    std::uint8_t* o = out.data();
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t i = 0;
    while (i < n) {
        // Fast loop: two whole quads (six bytes) at a time while no partial byte is pending. The
        // quad tables hold each symbol's bits in place, or a bit 31 for anything else.
        if (bits == 0) {
            while (i + 8 <= n) {
                const std::uint32_t x = kQuad0[p[i]] | kQuad1[p[i + 1]] | kQuad2[p[i + 2]] | kQuad3[p[i + 3]];
                const std::uint32_t y = kQuad0[p[i + 4]] | kQuad1[p[i + 5]] | kQuad2[p[i + 6]] | kQuad3[p[i + 7]];
                if (((x | y) & kQuadNotSymbol) != 0) break;
                const std::uint32_t bx = __builtin_bswap32(x << 8), by = __builtin_bswap32(y << 8);
                std::memcpy(o, &bx, sizeof bx);  // 4-byte stores into the slack behind the output
                std::memcpy(o + 3, &by, sizeof by);
                o += 6;
                i += 8;
            }
            if (i >= n) break;
        }
        const std::uint8_t s = kBase64Table[p[i++]];
        if (s < 64) {
            acc = (acc << 6) | s;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                *o++ = static_cast<std::uint8_t>(acc >> bits);
                acc &= (1u << bits) - 1;
            }
        } else if (s == kSkip) {
            continue;
        } else if (s == kEnd) {
            break;
        } else {
            return false;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

std::optional<std::string> sanitize_installer_name(std::string_view filename) {
    const std::size_t cut = filename.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? filename : filename.substr(cut + 1);
    std::string kept;
    for (char c : last) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-')
            kept += c;
    }
    const std::size_t first = kept.find_first_not_of('.');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t end = kept.find_last_not_of('.') + 1;
    kept = kept.substr(first, end - first);
    if (kept.empty() || kept.size() > kMaxNameBytes) return std::nullopt;
    return kept;
}

bool is_supported_installer(std::string_view name) {
    const std::string lower = base::ascii_lower(name);
    return ends_with_kind(lower, ".exe") || ends_with_kind(lower, ".msi") || ends_with_kind(lower, ".appimage") ||
           ends_with_kind(lower, ".deb");
}

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return -1;
    const double pct = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
    return static_cast<std::int32_t>(std::min(pct, 100.0));
}

std::string progress_payload_text(const ChunkProgress& p) {
    return "{\"received\":" + std::to_string(p.received) + ",\"total\":" + std::to_string(p.total) +
           ",\"percent\":" + std::to_string(p.percent) + "}";
}

std::filesystem::path download_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp ? std::filesystem::path(tmp) : std::filesystem::path(kDefaultTmp);
    return base.empty() ? std::filesystem::path(kFolderName) : base / kFolderName;
}

std::string path_text(const std::filesystem::path& p) {
    const std::string& s = p.native();
    std::string out;
    out.reserve(s.size());
    // The longest valid prefix of a broken sequence becomes one replacement character.
    for (std::size_t i = 0; i < s.size();) {
        const base::Utf8Sequence seq = base::utf8_sequence_at(s, i);
        if (seq.valid)
            out.append(s, i, seq.length);
        else
            out += "\xEF\xBF\xBD";
        i += seq.length;
    }
    return out;
}

// ---- commands --------------------------------------------------------------------------------

CommandResult update_begin(UpdateSlot& slot, std::string_view filename, std::optional<std::uint64_t> total) {
    const auto name = sanitize_installer_name(filename);
    if (!name) return std::unexpected(std::string(kBadName));
    if (!is_supported_installer(*name)) return std::unexpected(std::string(kUnsupportedKind));
    // A poisoned slot changes nothing, not even the file on disk.
    if (slot.is_poisoned()) return std::unexpected(std::string(kStatePoisoned));

    const auto folder = download_folder();
    auto dir = open_download_folder(folder);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // A fresh file: whatever lies under the name (an old installer, a link) goes first, and the
    // new one is created exclusively, so nothing made before this call is ever written to.
    if (::unlinkat(dir->get(), name->c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    const base::UniqueFd fd(
        ::openat(dir->get(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(os_error_text(errno));

    const auto path = folder / *name;
    {
        auto rec = slot.lock();
        if (!rec) return std::unexpected(std::move(rec.error()));
        (*rec)->path = path;
        (*rec)->total = total.value_or(0);
        (*rec)->received = 0;
    }
    return keel::Json(path_text(path));
}

std::expected<ChunkProgress, std::string> append_chunk(UpdateSlot& slot, std::string_view data) {
    std::vector<std::uint8_t> bytes;
    if (!lenient_base64_decode(data, bytes)) return std::unexpected(std::string(kBadBase64));
    ChunkProgress progress;
    {
        auto rec = slot.lock();
        if (!rec) return std::unexpected(std::move(rec.error()));
        if (!(*rec)->path) return std::unexpected(std::string(kNoDownload));
        if (auto ok = append_to_file(*(*rec)->path, bytes.data(), bytes.size()); !ok)
            return std::unexpected(std::move(ok.error()));
        (*rec)->received += bytes.size();
        progress.received = (*rec)->received;
        progress.total = (*rec)->total;
    }
    progress.percent = progress_percent(progress.received, progress.total);
    return progress;
}

CommandResult update_chunk(const keel::App& app, UpdateSlot& slot, std::string_view data) {
    auto progress = append_chunk(slot, data);
    if (!progress) return std::unexpected(std::move(progress.error()));
    // A failed emission does not fail the chunk.
    (void)emit_update_progress(app, *progress);
    return keel::Json(progress->received);
}

CommandResult launch_installer(UpdateSlot& slot) {
    UpdateRecord copy;
    {
        auto rec = slot.lock();
        if (!rec) return std::unexpected(std::move(rec.error()));
        if (!(*rec)->path) return std::unexpected(std::string(kNoDownload));
        copy = **rec;
    }
    const std::filesystem::path& path = *copy.path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0 || static_cast<std::uint64_t>(st.st_size) != copy.received)
        return std::unexpected(std::string(kIncomplete));
    if (copy.total != 0 && copy.total != copy.received) return std::unexpected(std::string(kSizeMismatch));

    const std::string lower = base::ascii_lower(path.filename().native());
    child::Command cmd;
    cmd.quiet = true;
    if (lower.ends_with(".exe") || lower.ends_with(".msi")) {
        cmd.program = path.native();
        cmd.args = {"/S", "/UPDATE", "/R"};
    } else if (lower.ends_with(".appimage")) {
        if (::stat(path.c_str(), &st) == 0) (void)::chmod(path.c_str(), 0755);
        cmd.program = path.native();
    } else {
        cmd.program = std::string(kDesktopOpener);
        cmd.args = {path.native()};
    }
    // The installer runs as received: the page's protocol carries nothing to verify it by.
    if (auto started = child::start_detached(cmd); !started)
        return std::unexpected(std::string(kFailedToStart) + started.error());
    return keel::Json(path_text(path));
}

CommandResult update_install(const keel::App& app, UpdateSlot& slot) {
    auto answer = launch_installer(slot);
    if (answer) std::thread(exit_after_install, app).detach();
    return answer;
}

}  // namespace korva::shell
