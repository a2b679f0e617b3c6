#pragma once
// The HTTP client of the service API and of discovery: libcurl easy transfers run on the
// blocking pool. Redirects are never followed, only http and https are spoken, and reply
// bodies are read up to a cap.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::api {

struct Header {
  std::string name;
  std::string value;
};

inline constexpr std::size_t kDefaultBodyCap = std::size_t{16} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Whole-request limit in place of the client's own.
  std::optional<std::chrono::milliseconds> timeout;
  // 0: the client's cap. With truncate_at_cap the body is cut there without an error,
  // otherwise a longer body is a body failure.
  std::size_t body_cap = 0;
  bool truncate_at_cap = false;
  // The body is not wanted (health probes): the transfer ends after the headers.
  bool skip_body = false;

  // Streaming (downloads): each block of the body goes to the sink as it arrives and is
  // never collected, so no body cap applies; the sink returns false to end the transfer.
  // The sink sees the status and headers first through on_headers (return false: skip the
  // body). Both run on the transfer's thread.
  std::function<bool(std::string_view block)> on_body;
  std::function<bool(int status, const std::vector<Header>& headers)> on_headers;
  // No body byte for this long ends the transfer as stalled (whole seconds, at least 1).
  std::optional<std::chrono::seconds> stall;
  // Polled while the transfer runs (also while it waits for data): true ends it.
  std::function<bool()> abort_if;
  // Redirects followed; 0: none (the service API never follows). From an https address
  // only https targets are followed.
  int max_redirects = 0;
  // The transport's receive buffer (bytes per body block); 0: the library's default.
  std::size_t buffer_size = 0;
};

struct Reply {
  std::string url;
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  // The status and headers arrived but the body could not be read whole.
  std::optional<Error> body_error;
  // Why a streamed body ended early: the stall limit, abort_if, or the sink's refusal.
  bool stalled = false;
  bool aborted = false;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// A request that got no reply. `connect` marks a failure to establish the connection
// (name resolution, refused or unreachable address, the connection time limit, the TLS
// handshake): only that kind may start a fail-over.
struct SendError {
  Error error;
  bool connect = false;
  bool timed_out = false;
};
using SendResult = std::expected<Reply, SendError>;

struct ClientConfig {
  std::vector<Header> default_headers;
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds total_timeout{0};    // 0: none
  std::size_t body_cap = kDefaultBodyCap;
  std::string ca_file;                           // empty: the system's trust store
  // Every request ends by this instant (real monotonic time); none when empty.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Cheap to copy: copies share one configuration.
class HttpClient {
 public:
  HttpClient();  // the library's defaults: no default header, no time limits
  explicit HttpClient(ClientConfig cfg);

  const ClientConfig& config() const { return *cfg_; }
  // Blocking transfer; call on the blocking pool.
  SendResult perform(const Request& req) const;
  // The transfer on the blocking pool.
  rt::Task<SendResult> send(Request req) const;

  HttpClient with_deadline(std::chrono::steady_clock::time_point t) const;
  HttpClient without_deadline() const;
  bool past_deadline() const;

 private:
  std::shared_ptr<const ClientConfig> cfg_;
};

// One connection kept open between transfers (downloads: a worker's requests reuse it).
// Not shared between threads; each transfer blocks like HttpClient::perform.
class Connection {
 public:
  explicit Connection(HttpClient client);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  SendResult perform(const Request& req);
  // Connections opened so far (a reused one counts once).
  long connects() const { return connects_; }

 private:
  HttpClient client_;
  void* handle_ = nullptr;
  long connects_ = 0;
};

// A client with this configuration, or the transport library's refusal to start.
Result<HttpClient> make_client(ClientConfig cfg);

}  // namespace pexil::api
