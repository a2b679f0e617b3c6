// `VBoxManage showvminfo <vm> --machinereadable` output: the values the client reads from it.
#include <cstdint>
#include <string_view>

#include "pexil/virtualbox/parse.hpp"

// One input goes whole to all eight parser calls, so a single listing exercises every one. The
// results are dropped: only a crash or a sanitizer report counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil::virtualbox;
  // The view ends at size with no terminating zero.
  std::string_view out(reinterpret_cast<const char*>(data), size);
  (void)machine_readable_value(out, "VMState=");
  (void)machine_readable_value(out, "storagecontrollername0=");
  (void)parse_u32_key(out, "cpus=");
  (void)parse_u32_key(out, "memory=");
  (void)parse_video_mode_width(out);
  (void)parse_data_slot(out, "SATA");
  (void)parse_shared_folders(out);
  (void)parse_machine_media(out);
  return 0;
}
