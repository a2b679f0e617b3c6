#pragma once
// SFTP version 3 wire format: framing, request decoding and reply encoding. Pure functions
// over bytes, so the reader can be fuzzed and replayed without a connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexil::hostx {

// Largest length field accepted, and the client's own limit for a whole reply packet.
inline constexpr std::uint32_t kMaxPacket = 262144;

enum : std::uint8_t {
  FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6,
  FXP_LSTAT = 7, FXP_FSTAT = 8, FXP_SETSTAT = 9, FXP_FSETSTAT = 10, FXP_OPENDIR = 11,
  FXP_READDIR = 12, FXP_REMOVE = 13, FXP_MKDIR = 14, FXP_RMDIR = 15, FXP_REALPATH = 16,
  FXP_STAT = 17, FXP_RENAME = 18, FXP_READLINK = 19, FXP_SYMLINK = 20, FXP_STATUS = 101,
  FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105, FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

enum : std::uint32_t {
  FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5, FX_NO_CONNECTION = 6, FX_CONNECTION_LOST = 7, FX_OP_UNSUPPORTED = 8,
};

enum : std::uint32_t {
  FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_APPEND = 0x04, FXF_CREAT = 0x08, FXF_TRUNC = 0x10,
  FXF_EXCL = 0x20,
};

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;  // written as a pair when both are present
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;  // written as a pair when both are present
  friend bool operator==(const Attrs&, const Attrs&) = default;
};

// One complete packet cut from the front of a byte buffer.
struct Frame {
  enum class Kind : std::uint8_t { NeedMore, Packet, TooLarge, Empty } kind = Kind::NeedMore;
  std::uint32_t length = 0;  // the length field (also for TooLarge)
  std::string_view body;     // type byte and payload, for Packet
  std::size_t consumed = 0;  // bytes of the buffer the packet takes, for Packet and Empty
};
Frame next_frame(std::string_view buf);

// A decoded request; which fields are set depends on the type.
struct Request {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string path, path2;  // first and second path (RENAME, SYMLINK)
  std::string handle;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string_view data;  // WRITE: points into the packet body
  std::uint32_t pflags = 0;
  Attrs attrs;
};

// Outcome of decoding one packet body.
struct Decoded {
  enum class Kind : std::uint8_t { Request, NotARequest, Malformed } kind = Kind::Malformed;
  Request req;
};
Decoded decode(std::string_view body);

// Replies: each result is one whole packet, length field included.
std::string encode_version(std::uint32_t version);
std::string encode_status(std::uint32_t id, std::uint32_t code, std::string_view message,
                          std::string_view language);
std::string encode_handle(std::uint32_t id, std::string_view handle);
// DATA: the header is written in front of `data` (which the caller filled from offset 13 on).
std::string encode_data_header(std::uint32_t id, std::uint32_t n);
inline constexpr std::size_t kDataHeader = 13;
std::string encode_attrs(std::uint32_t id, const Attrs& a);

struct NameEntry {
  std::string name, longname;
  Attrs attrs;
};
std::string encode_name(std::uint32_t id, const std::vector<NameEntry>& entries);
// Wire size that one entry adds to a NAME packet.
std::size_t name_entry_size(const NameEntry& e);
inline constexpr std::size_t kNameHeader = 13;  // length, type, id, count

void put_attrs(std::string& out, const Attrs& a);

}  // namespace pexil::hostx
