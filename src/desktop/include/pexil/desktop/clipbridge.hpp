#pragma once
// The clipboard image bridge: each new image on the host clipboard becomes
// .clipboard/clip.png in the shared folder of the selected machine.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::platform {
class ClipboardWatch;
}

namespace pexil::desktop {

inline constexpr std::uint32_t kMaxSide = 8192;

// RGBA, 8 bits a channel, no ancillary chunks; none for an empty, oversized or short image.
std::optional<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                                    const std::vector<std::uint8_t>& rgba);
std::array<std::uint8_t, 32> image_digest(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgba);

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
// Width and height from a PNG's header, before anything is decoded; none for what is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& png);
// PNG bytes to RGBA rows from the top; a picture wider or taller than kMaxSide is refused
// before its pixels are decoded.
Result<Image> decode_png(const std::vector<std::uint8_t>& png);
// Writes .clipboard/clip.png under the folder through a temporary name, never through a
// link found inside the folder.
Status write_clip(const std::string& share_dir, const std::vector<std::uint8_t>& png);

// The bridge's loop state; the desktop's thread drives it forever, tests one change at a time.
class Bridge {
 public:
  using Target = std::function<Result<std::string>()>;
  Bridge(platform::ClipboardWatch& watch, Target target);
  // Takes the image already on the clipboard as seen; logs the start.
  void begin();
  // One round: waits for a change (at most `limit`; none = no limit; a pending retry waits
  // 700 ms) and handles it. False when nothing was handled.
  bool step(std::optional<std::chrono::milliseconds> limit);

 private:
  platform::ClipboardWatch& watch_;
  Target target_;
  std::uint32_t last_seq_ = 0;
  std::optional<std::array<std::uint8_t, 32>> last_digest_;
  std::string last_read_error_;
  bool read_pending_ = false;
  std::uint32_t failed_writes_ = 0;
};

}  // namespace pexil::desktop
