// libFuzzer target: the SFTP packet reader over arbitrary bytes. Every frame it cuts must lie
// inside the input, and decoding a frame never reads past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pexil/hostx/sftp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  while (!buf.empty()) {
    auto f = pexil::hostx::next_frame(buf);
    if (f.kind != pexil::hostx::Frame::Kind::Packet) break;
    if (f.consumed > buf.size() || f.body.size() + 4 != f.consumed) std::abort();
    auto d = pexil::hostx::decode(f.body);
    if (d.kind == pexil::hostx::Decoded::Kind::Request && !d.req.data.empty() &&
        (d.req.data.data() < f.body.data() || d.req.data.data() + d.req.data.size() > f.body.data() + f.body.size()))
      std::abort();
    buf.remove_prefix(f.consumed);
  }
  return 0;
}
