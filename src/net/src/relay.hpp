#pragma once
// One relayed connection of an entry forwarder and the spare buffers and pipes the relays
// share. Private to src/net.
#include <asio/ip/tcp.hpp>

#include <memory>

#include "pexil/net/forward.hpp"

namespace pexil::net {

// Spare buffers and pipes for the relays of one forwarder table. Relays hold it, so a relay
// that ends after the table still gives its buffers back.
class RelayPools {
 public:
  // `kernel_copy` false: no pipes are handed out, bytes move through buffers.
  explicit RelayPools(bool kernel_copy);
  ~RelayPools();
  RelayPools(const RelayPools&) = delete;
  RelayPools& operator=(const RelayPools&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// What a forwarder's relays use.
struct RelayKit {
  Adapter adapter;
  LocalProxy local_proxy;
  std::shared_ptr<RelayPools> pools;
};

// Relays one accepted connection until it ends; `permit` is given back at the end.
rt::Task<void> relay_connection(asio::ip::tcp::socket conn, std::shared_ptr<void> permit,
                                std::shared_ptr<ForwarderState> st, RelayKit kit);

}  // namespace pexil::net
