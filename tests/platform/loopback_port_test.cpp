// Whether a loopback port is free to listen on: taken while something listens on it or holds
// it bound, free once only the connections of a listener that has ended are left on it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/loopback.hpp"
#include "pexil/platform/netif.hpp"

namespace {

using namespace pexil::test;
using pexil::platform::bind_loopback_port;

// A plain bind of the port, as a program that never reuses addresses makes it: it fails
// while any socket of the port, a connection's included, is left.
bool plain_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A listener (bound as the cores bind theirs) that served one connection and then ended.
// `peer_closes_last`: the other end is still open (the port holds a closing connection);
// else it has read the end and closed too (the port holds one in TIME_WAIT).
struct EndedListener {
  std::uint16_t port = 0;
  int peer = -1;
  explicit EndedListener(bool peer_closes_last) {
    int listener = loopback_socket(0, true);
    port = port_of(listener);
    peer = dial(port);
    int served = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::close(served);  // the listener's side closes first, as a core that is killed
    char c;
    EXPECT_EQ(::read(peer, &c, 1), 0) << "the peer saw no end of the connection";
    if (!peer_closes_last) {
      ::close(peer);
      peer = -1;
    }
  }
  ~EndedListener() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(LoopbackPort, ConnectionsOfAnEndedListenerLeaveThePortFree) {
  for (bool peer_open : {true, false}) {
    SCOPED_TRACE(peer_open ? "the peer still open" : "in TIME_WAIT");
    EndedListener ended(peer_open);
    ASSERT_FALSE(plain_bind(ended.port)) << "nothing of the connection was left on the port";
    auto p = bind_loopback_port(ended.port);
    ASSERT_TRUE(p) << p.error().chain();
    EXPECT_EQ(*p, ended.port);
  }
}

TEST(LoopbackPort, AListenerOrABoundSocketTakesThePort) {
  const int listener = loopback_socket(0, true);
  EXPECT_FALSE(bind_loopback_port(port_of(listener)));
  ::close(listener);
  const RefusingPort bound;
  EXPECT_FALSE(bind_loopback_port(bound.port()));
  // The system's choice is a port nothing holds.
  auto any = bind_loopback_port(0);
  ASSERT_TRUE(any) << any.error().chain();
  EXPECT_NE(*any, 0);
}

}  // namespace
