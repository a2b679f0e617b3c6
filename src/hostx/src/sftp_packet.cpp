/*
 * Cuts SFTP packets out of a byte buffer, decodes requests and encodes the replies. next_frame
 * takes one length-prefixed packet off the front, and its body is what decode reads through a
 * Reader whose failure sticks. Replies are built by start, which leaves four bytes for the length,
 * then the fields, then finish, which fills the length in. The data header is the exception: it
 * writes its length at once, because the payload is not part of the string it returns.
 */
#include "pexil/hostx/sftp_packet.hpp"

namespace pexil::hostx {
namespace {

enum : std::uint32_t {
  ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8,
  ATTR_EXTENDED = 0x80000000u,
};

// Bounds-checked reader: every getter fails once the body is short.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool ok = true;

  // i moves only after a successful check, so the subtraction cannot wrap. Once ok is false every
  // later read fails too, which lets decode test it once at the end.
  bool have(std::size_t n) {
    if (!ok || s.size() - i < n) ok = false;
    return ok;
  }
  std::uint8_t u8() {
    if (!have(1)) return 0;
    return static_cast<std::uint8_t>(s[i++]);
  }
  std::uint32_t u32() {
    if (!have(4)) return 0;
    std::uint32_t v = 0;
    // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the
    // higher bits. Bytes 00 00 01 02 give 258.
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<std::uint8_t>(s[i++]);
    return v;
  }
  std::uint64_t u64() {
    // The high half is read in its own statement because the operands of | have no fixed
    // evaluation order.
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // The result is a view into s, valid only as long as the buffer behind it. A length beyond the
  // remaining bytes fails the reader.
  std::string_view str() {
    std::uint32_t n = u32();
    if (!have(n)) return {};
    auto v = s.substr(i, n);
    i += n;
    return v;
  }
  Attrs attrs() {
    Attrs a;
    std::uint32_t flags = u32();
    if (flags & ATTR_SIZE) a.size = u64();
    if (flags & ATTR_UIDGID) {
      a.uid = u32();
      a.gid = u32();
    }
    if (flags & ATTR_PERMISSIONS) a.permissions = u32();
    if (flags & ATTR_ACMODTIME) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (flags & ATTR_EXTENDED) {
      std::uint32_t n = u32();
      // Testing ok ends the loop as soon as the body runs out, so a huge count in a short packet
      // costs nothing.
      for (std::uint32_t k = 0; k < n && ok; ++k) {
        (void)str();
        (void)str();
      }
    }
    return a;
  }
};

void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
void put_str(std::string& out, std::string_view v) {
  put_u32(out, static_cast<std::uint32_t>(v.size()));
  out.append(v);
}
// Must match what put_attrs writes, byte for byte. With only size and permissions set it is 4 + 8
// + 4 = 16.
std::size_t attrs_size(const Attrs& a) {
  std::size_t n = 4;
  if (a.size) n += 8;
  if (a.uid && a.gid) n += 8;
  if (a.permissions) n += 4;
  if (a.atime && a.mtime) n += 8;
  return n;
}
// Starts a packet: room for the length, then type and id.
std::string start(std::uint8_t type, std::uint32_t id, std::size_t reserve = 32) {
  std::string out;
  out.reserve(reserve);
  put_u32(out, 0);
  out.push_back(static_cast<char>(type));
  put_u32(out, id);
  return out;
}
std::string finish(std::string out) {
  auto n = static_cast<std::uint32_t>(out.size() - 4);
  // The length leaves out its own four bytes. A packet with only type and id is 9 bytes long, so
  // 00 00 00 05 is written.
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(n >> (24 - 8 * k));
  return out;
}

}  // namespace

// With too few bytes for the prefix or the body, kind and consumed keep their defaults, and the
// caller can try again with more. A length of 5 needs 9 bytes in buf and sets consumed to 9.
Frame next_frame(std::string_view buf) {
  Frame f;
  if (buf.size() < 4) return f;
  Reader r{buf};
  f.length = r.u32();
  // Tested before the wait for the body, so an oversized packet is refused on its first four bytes
  // without being buffered.
  if (f.length > kMaxPacket) {
    f.kind = Frame::Kind::TooLarge;
    return f;
  }
  if (f.length == 0) {
    f.kind = Frame::Kind::Empty;
    // An empty packet has no type byte to decode, but its prefix is still counted so the caller
    // can step past it.
    f.consumed = 4;
    return f;
  }
  if (buf.size() - 4 < f.length) return f;
  f.kind = Frame::Kind::Packet;
  f.body = buf.substr(4, f.length);
  f.consumed = 4 + static_cast<std::size_t>(f.length);
  return f;
}

// kind becomes Request only at the end, so a field cut short anywhere leaves the default in place.
// Bytes after the last expected field are ignored.
Decoded decode(std::string_view body) {
  Decoded d;
  Reader r{body};
  Request& q = d.req;
  q.type = r.u8();
  if (!r.ok) return d;
  switch (q.type) {
    case FXP_VERSION: case FXP_STATUS: case FXP_HANDLE: case FXP_DATA: case FXP_NAME:
    case FXP_ATTRS: case FXP_EXTENDED_REPLY:
      d.kind = Decoded::Kind::NotARequest;
      return d;
    default:
      break;
  }
  // INIT carries a version where the others carry an id; extension pairs are ignored.
  q.id = r.u32();
  switch (q.type) {
    case FXP_INIT:
      break;
    case FXP_OPEN:
      q.path = r.str();
      q.pflags = r.u32();
      q.attrs = r.attrs();
      break;
    case FXP_CLOSE: case FXP_FSTAT: case FXP_READDIR:
      q.handle = r.str();
      break;
    case FXP_READ:
      q.handle = r.str();
      q.offset = r.u64();
      q.length = r.u32();
      break;
    case FXP_WRITE:
      q.handle = r.str();
      q.offset = r.u64();
      q.data = r.str();
      break;
    case FXP_LSTAT: case FXP_STAT: case FXP_OPENDIR: case FXP_REMOVE: case FXP_RMDIR:
    case FXP_REALPATH: case FXP_READLINK:
      q.path = r.str();
      break;
    case FXP_SETSTAT: case FXP_MKDIR:
      q.path = r.str();
      q.attrs = r.attrs();
      break;
    case FXP_FSETSTAT:
      q.handle = r.str();
      q.attrs = r.attrs();
      break;
    case FXP_RENAME: case FXP_SYMLINK:
      q.path = r.str();
      q.path2 = r.str();
      break;
    case FXP_EXTENDED:
      q.path = r.str();  // the extension's name; its payload is not looked at
      break;
    default:
      return d;  // unknown type: malformed
  }
  if (r.ok) d.kind = Decoded::Kind::Request;
  return d;
}

// The version takes the place where other packets have their id, so start can write it.
std::string encode_version(std::uint32_t version) { return finish(start(FXP_VERSION, version)); }

std::string encode_status(std::uint32_t id, std::uint32_t code, std::string_view message,
                          std::string_view language) {
  auto out = start(FXP_STATUS, id, 24 + message.size() + language.size());
  put_u32(out, code);
  put_str(out, message);
  put_str(out, language);
  return finish(std::move(out));
}

std::string encode_handle(std::uint32_t id, std::string_view handle) {
  auto out = start(FXP_HANDLE, id);
  put_str(out, handle);
  return finish(std::move(out));
}

std::string encode_data_header(std::uint32_t id, std::uint32_t n) {
  std::string out;
  // Counts the n payload bytes that must follow this header, less the length field itself.
  put_u32(out, static_cast<std::uint32_t>(kDataHeader - 4 + n));
  out.push_back(static_cast<char>(FXP_DATA));
  put_u32(out, id);
  put_u32(out, n);
  return out;
}

// Owner ids and times are written only as pairs: a uid without a gid sets no flag and is left out.
// The field order must be the one Reader::attrs reads.
void put_attrs(std::string& out, const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.permissions) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  put_u32(out, flags);
  if (a.size) put_u64(out, *a.size);
  if (a.uid && a.gid) {
    put_u32(out, *a.uid);
    put_u32(out, *a.gid);
  }
  if (a.permissions) put_u32(out, *a.permissions);
  if (a.atime && a.mtime) {
    put_u32(out, *a.atime);
    put_u32(out, *a.mtime);
  }
}

std::string encode_attrs(std::uint32_t id, const Attrs& a) {
  auto out = start(FXP_ATTRS, id);
  put_attrs(out, a);
  return finish(std::move(out));
}

// The 8 is the two strings' length prefixes. Names of 1 and 3 bytes with no attributes give 8 + 1
// + 3 + 4 = 16.
std::size_t name_entry_size(const NameEntry& e) {
  return 8 + e.name.size() + e.longname.size() + attrs_size(e.attrs);
}

std::string encode_name(std::uint32_t id, const std::vector<NameEntry>& entries) {
  std::size_t total = kNameHeader;
  for (const auto& e : entries) total += name_entry_size(e);
  auto out = start(FXP_NAME, id, total);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_str(out, e.name);
    put_str(out, e.longname);
    put_attrs(out, e.attrs);
  }
  return finish(std::move(out));
}

}  // namespace pexil::hostx
