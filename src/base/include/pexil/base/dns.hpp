#pragma once
// Name lookups a caller can walk away from. The system resolver holds its thread for as
// long as it likes (a DNS server that never answers: many seconds) and cannot be
// interrupted, so the lookup runs on the blocking pool and the awaiting side lets go at its
// time limit or as soon as it is cancelled (a lost `||` race); the late answer is dropped.
// Lookups of the same name and port under way at one time share one run of the resolver.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::dns {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The one failure text of a lookup: a name that does not resolve, a resolver that did not
// answer within the limit, or too many unanswered lookups already waiting on the pool.
inline constexpr std::string_view kLookupFailed = "dns lookup failed";
// One try of the system resolver with its default settings; callers with a tighter limit
// of their own race the lookup against it.
inline constexpr std::chrono::seconds kLookupLimit{5};
// Distinct lookups that may hold blocking threads at once; the pool serves other work too.
inline constexpr std::size_t kMaxLookups = 4;

// The TCP addresses of host:port in the resolver's order; a literal address is its own
// answer at once. The limit runs on clock().
rt::Task<Result<Endpoints>> resolve(std::string host, std::uint16_t port,
                                    std::chrono::nanoseconds limit = kLookupLimit);

// Lookups whose resolver has not answered yet (abandoned ones included).
std::size_t lookups_running();

// The resolver behind the lookups that begin from now on, in place of the system's
// (getaddrinfo), as the clock is replaced (set_clock); an empty function restores it.
using Lookup = std::function<Result<Endpoints>(const std::string& host, std::uint16_t port)>;
void set_lookup(Lookup fn);

}  // namespace pexil::dns
