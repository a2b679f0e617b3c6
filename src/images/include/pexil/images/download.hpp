#pragma once
// The resumable ranged downloader shared by the image, the VirtualBox installer and the
// client's own installer, and the image progress event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/cmd/ctx.hpp"

namespace pexil::images {

namespace stdfs = std::filesystem;

// A stopped download ends with cancelled_error(kStopped) (stop.hpp); callers tell it from a
// failure with is_cancelled, never by its text.
inline constexpr std::string_view kStopped = "下载已停止";
inline constexpr std::string_view kInterrupted = "下载中断，请检查网络后重试（已保存进度，可续传）";
inline constexpr std::string_view kDigestMismatch = "HASH_MISMATCH|文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试";

// The constants of a download; tests scale the waits down.
struct DownloadTuning {
  std::string ca_file;  // extra trust anchors (PEM) of the service's settings; empty: the system's
  std::uint64_t threshold = std::uint64_t{32} << 20;  // piecewise from this total on
  std::uint64_t piece = std::uint64_t{8} << 20;
  unsigned workers = 6;
  int attempts = 4;                                  // piecewise and single-stream attempts
  int tries = 4;                                     // tries of one piece
  std::chrono::milliseconds pause{2000};             // first pause; doubles each time
  std::chrono::seconds stall{30};                    // no body data for this long
  std::chrono::milliseconds period{250};             // progress period
  // Writes are gathered into blocks of this while the bytes come fast, and the piece map
  // follows each write: a killed download loses at most this per worker.
  std::uint64_t mark = std::uint64_t{256} << 10;
  // ... and for no longer than this;
  std::chrono::milliseconds hold{5};
  // a read after a pause this long (a link slower than the disk) is written at once.
  std::chrono::microseconds quiet{1000};
  int redirects = 5;                                 // followed per request
};

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Downloads `url` into `target` (through `<stem>.part` and `<stem>.pmap`), checks the
// SHA-256 and only then renames. A later call resumes what an interrupted one left.
// `size` is the published length (0: unknown): a server announcing another is refused,
// and an unknown one is bounded by the free space beside the target.
rt::Task<Status> download_resumable(std::string url, stdfs::path target, std::string sha256, Progress on_progress,
                                    Stop should_stop, DownloadTuning tuning = {}, std::uint64_t size = 0);

// The target with its last extension replaced (or added).
stdfs::path companion(const stdfs::path& target, std::string_view ext);
// The total of a "content-range" value ("bytes 0-0/1234"); 0 when absent or unknown.
std::uint64_t content_range_total(std::string_view value);
// The finished pieces listed in a piece map's text.
std::set<std::uint64_t> read_piece_map(std::string_view text, std::uint64_t pieces);
// Bytes present at the start of each piece a map mentions: a finished piece's index line
// counts the whole piece, a "<index> <bytes>" line its first bytes (the largest wins).
std::map<std::uint64_t, std::uint64_t> read_piece_progress(std::string_view text, std::uint64_t total,
                                                           std::uint64_t piece);
// "服务器给的文件大小（…）和发布信息里的（…）不一致，已拒绝下载"
std::string size_mismatch_text(std::uint64_t announced, std::uint64_t published);
// "服务器返回 503 Service Unavailable"
std::string server_status_text(int status);
bool same_digest(std::string_view a, std::string_view b);

}  // namespace pexil::images
