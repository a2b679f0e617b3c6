#pragma once
// The SFTP service on host files: path mapping, attributes and the request handler.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/hostx/sftp_packet.hpp"

namespace pexil::hostx {

// How request paths become host paths: Windows drive paths, or this platform's POSIX paths.
enum class PathStyle : std::uint8_t { Windows, Posix };
PathStyle native_style();

// Windows rules (pure, no file system).
std::string normalize(std::string_view host_path);
std::string map_path(std::string_view root, std::string_view request_path);
// POSIX rules: the same steps with "/" as the only separator and no drives.
std::string normalize_posix(std::string_view host_path);
std::string map_path_posix(std::string_view root, std::string_view request_path);
std::string map_path(PathStyle style, std::string_view root, std::string_view request_path);

// What the attributes are made from.
struct HostMeta {
  std::uint64_t size = 0;
  bool readonly = false, directory = false, reparse = false;
  std::uint32_t reparse_tag = 0;
  std::int64_t atime = 0, mtime = 0;  // seconds since 1970-01-01 UTC
};
inline constexpr std::uint32_t kNameSurrogate = 0x20000000;
Attrs file_attributes(const HostMeta& m);
NameEntry placeholder_entry(std::string name);
std::string long_name(const Attrs& a, std::string_view name);
std::string_view status_message(std::uint32_t code);

// One channel's handler. `handle_packet` takes one packet body and gives the reply packet;
// every host operation is done (written, flushed where asked) before the reply exists.
class HostSftpHandler {
 public:
  explicit HostSftpHandler(std::string root, PathStyle style = native_style());
  ~HostSftpHandler();
  HostSftpHandler(const HostSftpHandler&) = delete;
  HostSftpHandler& operator=(const HostSftpHandler&) = delete;

  std::string handle_request(const Request& q);
  // The same reply, appended to `out` (a READ's data is read straight into it).
  void handle_request(const Request& q, std::string& out);
  std::size_t open_handles() const { return handles_.size(); }

 private:
  struct Entry;
  std::string insert_handle(std::unique_ptr<Entry> e);
  Entry* find(std::string_view h);
  std::string do_open(const Request& q);
  void do_read(const Request& q, Entry& e, std::string& out);
  std::string do_readdir(const Request& q, Entry& e);
  std::string host(std::string_view p) const;

  std::string root_;
  PathStyle style_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> handles_;
  std::uint64_t next_handle_ = 0;
};

// Drives a handler over a byte buffer: cuts packets, answers them in order, and says when
// the session must end (oversize or malformed packet, logged).
struct StepResult {
  std::size_t consumed = 0;  // 0: a packet is not complete yet
  std::string reply;
  bool end = false;
};
StepResult step(HostSftpHandler& h, std::string_view buf);
// The same, with the reply appended to `out` instead of returned in the result.
StepResult step(HostSftpHandler& h, std::string_view buf, std::string& out);

}  // namespace pexil::hostx
