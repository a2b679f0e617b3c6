#pragma once
// Whether a host folder may become a machine's shared folder, and moving a folder's items.
// Paths are compared by their canonical form (links and ".." resolved), case-sensitively as
// the file systems here are.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"

namespace pexil::vm {

namespace stdfs = std::filesystem;

// Reserved names in a shared folder: never counted, never moved.
inline constexpr std::string_view kClipboardDir = ".clipboard";
inline constexpr std::string_view kWriteTestPrefix = ".pexil-write-test-";

// The comparison key: the canonical path (the path as given when that fails), without
// trailing "/" except for the root.
std::string strip_unc_prefix(const stdfs::path& p);
// a is b or lies below it.
bool is_inside(std::string_view a, std::string_view b);
std::optional<stdfs::path> user_profile();
// Entries of the folder (not recursive) other than the reserved names; 0 when unlistable.
std::uint64_t count_files(const stdfs::path& folder);
// The trimmed request, or for an empty one the machine's default folder (created).
Result<stdfs::path> resolve_target(const std::vector<app::VmEntry>& vms, const app::VmEntry& vm, std::string_view requested);
// The rules in order; the first that fails is the error.
Status validate_dir(const std::vector<app::VmEntry>& vms, const app::VmEntry& vm, const stdfs::path& candidate);
// The folders refused as system folders, in the order they are checked.
std::vector<stdfs::path> system_folders();
// The folder a checked target is recorded as: its canonical path, so that a link changed
// later cannot move the share somewhere the rules never saw.
stdfs::path settled(const stdfs::path& target);
// "network" / "cloud" for a resolved target.
std::vector<std::string> warnings_for(const stdfs::path& target);
// File-system types reached over a network.
bool network_fs_type(std::int64_t statfs_type);

// The reply of share_check: {path, old_files, new_files, warnings}.
Result<json::Value> check_share(const app::State& state, std::string_view id, std::string_view requested);

struct MoveResult {
  std::uint64_t moved = 0;
  std::vector<std::string> conflicts;
  std::vector<std::string> failed;
};
json::Value to_json(const MoveResult& r);

// Renames `from` to `to` only when nothing is at `to` (never replaces).
using RenameFn = std::function<std::error_code(const stdfs::path& from, const stdfs::path& to)>;
std::error_code rename_no_replace(const stdfs::path& from, const stdfs::path& to);
// (items done, items in all, name) after each item.
using MoveProgress = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& name)>;

// Moves the old folder's items into the new one: a rename, else copy then delete. Never
// follows links, never replaces anything in the new folder, never fails as a whole.
MoveResult move_files(const stdfs::path& old_dir, const stdfs::path& new_dir, const MoveProgress& progress = {},
                      const RenameFn& rename = rename_no_replace);
// Copies a tree without following links (a link is the error "symlink") and without
// replacing anything. `created` tells whether the destination's top was made by this copy.
Status copy_tree(const stdfs::path& src, const stdfs::path& dst, bool* created = nullptr);

}  // namespace pexil::vm
