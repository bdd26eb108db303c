// The installer download: its slot in managed state and the three update commands.
//
// The commands run inline on the main thread. The slot is locked by each for its own short
// step; a holder that throws poisons it, and every update command answers "state poisoned"
// from then on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <keel/app.hpp>

#include "commands/args.hpp"

namespace korva::shell {

inline constexpr std::string_view kUpdateProgressEvent = "korva://update-progress";
inline constexpr std::string_view kStatePoisoned = "state poisoned";

// The installer being received.
struct UpdateRecord {
    std::optional<std::filesystem::path> path;  // absent until a begin succeeded
    std::uint64_t total = 0;                    // announced size, 0 when unknown
    std::uint64_t received = 0;                 // bytes appended since the last begin
};

// The mutex-guarded record, one per process in managed state. Movable only while nobody holds
// it (managed state takes it by value once).
class UpdateSlot {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        ~Guard();
        UpdateRecord& operator*() noexcept;
        UpdateRecord* operator->() noexcept;

    private:
        friend class UpdateSlot;
        struct Core;
        Guard(Core* core, std::unique_lock<std::mutex> lock);
        Core* core_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    UpdateSlot();
    UpdateSlot(UpdateSlot&&) noexcept;
    UpdateSlot& operator=(UpdateSlot&&) noexcept;
    ~UpdateSlot();

    // The locked record, or "state poisoned". Leaving the guard's scope by an exception poisons.
    std::expected<Guard, std::string> lock();
    bool is_poisoned() const noexcept;

private:
    std::unique_ptr<Guard::Core> core_;
};

// Registers the empty update slot as managed state (setup hook, main thread); an existing slot
// stays in place.
void manage_update_slot(const keel::App& app);

// The three commands. app is used for the progress event and the exit after a launch.
CommandResult update_begin(UpdateSlot& slot, std::string_view filename, std::optional<std::uint64_t> total);
CommandResult update_chunk(const keel::App& app, UpdateSlot& slot, std::string_view data);
CommandResult update_install(const keel::App& app, UpdateSlot& slot);

// Their parts, exposed for tests and the benchmark.
struct ChunkProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::int32_t percent = -1;
};
// The base64 of chunks: standard alphabet, blanks/tabs/line ends skipped, the first "=" ends
// the input, any other byte fails (false, out unspecified). Leftover bits are dropped.
bool lenient_base64_decode(std::string_view in, std::vector<std::uint8_t>& out);
// The installer's file name as kept on disk, or nothing ("bad installer name").
std::optional<std::string> sanitize_installer_name(std::string_view filename);
bool is_supported_installer(std::string_view name);
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);
// The compact event payload, members in the order received, total, percent.
std::string progress_payload_text(const ChunkProgress& p);
// $TMPDIR (as set, even empty) or /tmp, then "korva-update".
std::filesystem::path download_folder();
// Decode, append under the lock; no event.
std::expected<ChunkProgress, std::string> append_chunk(UpdateSlot& slot, std::string_view data);
// Checks and starts the installer; no exit. The path as text.
CommandResult launch_installer(UpdateSlot& slot);
// A path as text: its bytes read as UTF-8, invalid sequences as U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace korva::shell
