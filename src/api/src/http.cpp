/*
 * Runs HTTP transfers through libcurl and turns each into a Reply or a SendError. HttpClient holds
 * an immutable shared config; its perform makes a Connection for one request, while a Connection
 * kept by the caller reuses its handle and with it the network connection. During a transfer the
 * callbacks fill a Transfer on perform's stack, which perform reads once libcurl returns. The
 * final headers are the dividing line: a failure before them gives a SendError, a later one a
 * Reply whose flags and body_error the caller has to check.
 */
#include "pexil/api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "pexil/base/text.hpp"

namespace pexil::api {

namespace {

// Concurrent first callers wait in call_once until curl_global_init has finished. The result is
// kept, so a failed start is reported again on later calls and not retried.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

// Scratch state of one transfer. The callbacks get it as their user pointer, so it and the Request
// behind req must outlive curl_easy_perform.
struct Transfer {
  const Request* req = nullptr;
  bool sink_refused = false;
  bool aborted = false;
  std::size_t cap = 0;
  bool skip_body = false;
  bool capped = false;
  bool headers_done = false;
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};

// libcurl calls this once per header line, status and blank lines included. Returning anything but
// n ends the transfer with a write error; perform then tells a wanted stop from a real failure by
// the flags set here.
std::size_t on_header(char* data, std::size_t size, std::size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block (after 1xx replies, each starts again).
    t->headers.clear();
    t->headers_done = false;
    auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      // Reads digits up to the first other character: "HTTP/1.1 404 Not Found" gives 404. A line
      // with no space gives 0, which the blank-line step treats like an interim reply.
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    t->status = status;
    return n;
  }
  if (line.empty()) {
    if (t->status >= 200) {
      // A redirect that is followed starts a new block; only the final one is reported.
      if (t->req->max_redirects > 0 && t->status >= 300 && t->status < 400) return n;
      // Set before either early stop below, because perform builds a Reply from a failed transfer
      // only when this is true.
      t->headers_done = true;
      if (t->skip_body) return 0;  // the reply is all we wanted; end the transfer here
      if (t->req->on_headers && !t->req->on_headers(t->status, t->headers)) {
        t->sink_refused = true;
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    Header h;
    h.name = std::string(line.substr(0, colon));
    h.value = std::string(text::trim(line.substr(colon + 1)));
    t->headers.push_back(std::move(h));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (t->skip_body) return 0;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  // With cap 10 and 8 bytes held, a chunk of 5 finds room 2: two bytes are kept and the transfer
  // stops. A body of exactly cap bytes fits and is not marked capped.
  std::size_t room = t->cap > t->body.size() ? t->cap - t->body.size() : 0;
  if (n > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // stop reading
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this during the transfer, also while no data moves, and a nonzero return ends it.
// The aborted flag reaches the caller only if the final headers had arrived; earlier, perform
// returns a SendError with timed_out false.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->abort_if && t->req->abort_if()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

// Tells whether the failure came while the connection was being set up; send_with_fail_over tries
// another address only then. h must still hold the info of the transfer that gave rc.
bool is_connect_failure(CURLcode rc, CURL* h) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // Timed out before the connection (TLS included) was ready: the connection limit.
      curl_off_t pre = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
      return pre == 0;
    }
    default:
      return false;
  }
}

std::string curl_text(CURLcode rc, const char* errbuf) {
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(rc);
}

Error send_error_text(const std::string& url, Error cause) {
  return Error("error sending request for url (" + url + ")", std::move(cause));
}

// libcurl takes 0 as its default limit or as none at all, so a zero duration becomes 1 ms.
long clamp_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, d.count()));
}

}  // namespace

// Compares names without regard to ASCII case and returns the first match; later headers of the
// same name are ignored.
std::optional<std::string> Reply::header(std::string_view name) const {
  std::string want = text::to_lower_ascii(name);
  for (const auto& h : headers)
    if (text::to_lower_ascii(h.name) == want) return h.value;
  return std::nullopt;
}

HttpClient::HttpClient() : cfg_(std::make_shared<const ClientConfig>()) {}
HttpClient::HttpClient(ClientConfig cfg) : cfg_(std::make_shared<const ClientConfig>(std::move(cfg))) {}

HttpClient HttpClient::with_deadline(std::chrono::steady_clock::time_point t) const {
  ClientConfig c = *cfg_;
  c.deadline = t;
  return HttpClient(std::move(c));
}

HttpClient HttpClient::without_deadline() const {
  ClientConfig c = *cfg_;
  c.deadline.reset();
  return HttpClient(std::move(c));
}

bool HttpClient::past_deadline() const {
  return cfg_->deadline && std::chrono::steady_clock::now() >= *cfg_->deadline;
}

Result<HttpClient> make_client(ClientConfig cfg) {
  if (auto rc = global_init(); rc != CURLE_OK) return fail(std::string("HTTP client: ") + curl_easy_strerror(rc));
  return HttpClient(std::move(cfg));
}

// The Connection ends with this call, so no network connection is reused between calls; keep a
// Connection for that.
SendResult HttpClient::perform(const Request& req) const {
  Connection c(*this);
  return c.perform(req);
}

Connection::Connection(HttpClient client) : client_(std::move(client)) {}

Connection::~Connection() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

SendResult Connection::perform(const Request& req) {
  const ClientConfig& cfg = client_.config();
  if (auto rc = global_init(); rc != CURLE_OK)
    return std::unexpected(SendError{send_error_text(req.url, Error(curl_easy_strerror(rc))), false, false});

  std::optional<std::chrono::milliseconds> total;
  if (req.timeout) total = *req.timeout;
  else if (cfg.total_timeout.count() > 0) total = cfg.total_timeout;
  std::optional<std::chrono::milliseconds> connect;
  if (cfg.connect_timeout.count() > 0) connect = cfg.connect_timeout;
  // The deadline shortens both limits: with 5 s left, a 30 s total and an 8 s connect limit both
  // become 5 s. Less than 1 ms left truncates to 0 and counts as reached, so no transfer starts.
  if (cfg.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*cfg.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(SendError{send_error_text(req.url, Error("time limit of the search reached")), false, true});
    if (!total || *total > left) total = left;
    if (connect && *connect > left) connect = left;
  }

  // A kept handle keeps its connection; reset clears every option of the last transfer.
  if (handle_) curl_easy_reset(static_cast<CURL*>(handle_));
  else handle_ = curl_easy_init();
  CURL* h = static_cast<CURL*>(handle_);
  if (!h) return std::unexpected(SendError{send_error_text(req.url, Error("cannot create a transfer")), false, false});
  Transfer t;
  t.req = &req;
  t.cap = req.body_cap ? req.body_cap : cfg.body_cap;
  t.skip_body = req.skip_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* hdrs = nullptr;
  for (const auto& x : cfg.default_headers) hdrs = curl_slist_append(hdrs, (x.name + ": " + x.value).c_str());
  for (const auto& x : req.headers) hdrs = curl_slist_append(hdrs, (x.name + ": " + x.value).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    // Never from https down to plain http.
    const bool tls = text::to_lower_ascii(std::string_view(req.url).substr(0, 8)) == "https://";
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (req.stall) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A value of 0 would switch the low-speed check off, so the shortest stall limit is 1 second.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, req.stall->count())));
  }
  if (req.abort_if) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_xfer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*connect));
  if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(*total));
  if (!cfg.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, cfg.ca_file.c_str());
  if (req.buffer_size) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.buffer_size));

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST" || req.body) {
      const std::string& b = req.body ? *req.body : std::string();
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      // libcurl does not copy POSTFIELDS, so the pointer must come from req.body, which outlives
      // the transfer, and not from b, which ends with this block.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long fresh = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &fresh) == CURLE_OK) connects_ += fresh;
  SendResult out;
  if (rc == CURLE_OK || t.headers_done) {
    Reply r;
    r.url = req.url;
    r.status = t.status;
    r.headers = std::move(t.headers);
    r.aborted = t.aborted || t.sink_refused;
    r.stalled = rc == CURLE_OPERATION_TIMEDOUT && req.stall.has_value();
    // A stop that was asked for is no body error: skip_body, a sink's refusal, or a cap hit with
    // truncate_at_cap, where the body is the first cap bytes. An abort_if stop after the headers
    // sets both aborted and body_error.
    if (rc != CURLE_OK && !req.skip_body && !t.sink_refused) {
      if (t.capped && !req.truncate_at_cap)
        r.body_error = Error("error reading response body",
                             Error("the body is larger than " + std::to_string(t.cap) + " bytes"));
      else if (!t.capped)
        r.body_error = Error("error reading response body", Error(curl_text(rc, errbuf)));
    }
    r.body = std::move(t.body);
    out = std::move(r);
  } else {
    SendError e;
    e.connect = is_connect_failure(rc, h);
    e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    e.error = send_error_text(req.url, Error(curl_text(rc, errbuf)));
    out = std::unexpected(std::move(e));
  }
  // The handle still points to this list, to t and to errbuf; they may go now because the next
  // perform resets the handle before it sets new options.
  curl_slist_free_all(hdrs);
  return out;
}

namespace {
// GCC 12 destroys a closure with non-trivial captures twice when it is a temporary inside
// a co_await expression; every such closure in this library is a named local first.
rt::Task<SendResult> send_on_pool(std::shared_ptr<const std::pair<HttpClient, Request>> job) {
  auto run = [job] { return job->first.perform(job->second); };
  auto r = co_await rt::blocking(std::move(run));
  co_return r;
}
}  // namespace

// Not a coroutine itself: the client is copied and the request moved into the job before this
// returns, so the task may outlive this client, and the pool thread shares ownership of what it
// reads.
rt::Task<SendResult> HttpClient::send(Request req) const {
  return send_on_pool(std::make_shared<const std::pair<HttpClient, Request>>(*this, std::move(req)));
}

}  // namespace pexil::api
