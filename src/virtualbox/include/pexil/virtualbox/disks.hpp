#pragma once
// Machine ids, clones, the data disk, snapshots, unregistering machines and deleting disks.
// None of these log or report progress; their callers do.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {
// Eight lowercase hex digits of a 32-bit number from the system's random source.
std::string new_vm_id();

namespace stdfs = std::filesystem;

inline constexpr std::uint32_t kDataDiskMb = 51200;

// <data dir>/disks/<id>-data.vdi
stdfs::path data_disk_path(std::string_view id);
// The data directory's "vms" folder when the data directory is not the default one.
std::optional<stdfs::path> vms_dir();

rt::Task<Status> clone_vm(stdfs::path path, std::string source, std::string name);
rt::Task<Status> create_data_disk(stdfs::path path, stdfs::path file, std::uint32_t size_mb);
rt::Task<Status> attach_disk(stdfs::path path, std::string machine, stdfs::path file);
rt::Task<Status> take_snapshot(stdfs::path path, std::string machine, std::string name);
// Up to five runs 3 seconds apart (through the clock); success as soon as the machine
// is no longer registered.
rt::Task<Status> unregister_vm(stdfs::path path, std::string machine);
// closemedium --delete. When VirtualBox refuses, the file is removed directly only if
// "list hdds" shows the disk unregistered; otherwise VirtualBox's error is reported and
// the file kept (a disk still attached to a machine is never deleted under it).
rt::Task<Status> delete_medium(stdfs::path path, stdfs::path file);

}  // namespace pexil::virtualbox
