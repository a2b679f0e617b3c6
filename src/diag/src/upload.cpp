// Sending the queue to the service: the oldest 20 events in one gzip-compressed request,
// removed once accepted; a reply asking for a pause stops uploads for a day.
#include <zlib.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diag_internal.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "upload_internal.hpp"

namespace pexil::diag {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kPauseSecs = 86'400;

// A missing file, or text that is not wholly a number once trimmed, counts as no pause, so a
// damaged marker does not stop uploads.
bool paused_now() {
  auto text = fs::read_file(app::diag_dir() / "paused");
  if (!text) return false;
  auto t = text::trim_unicode(*text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t p = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), p);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return false;
  std::int64_t diff = 0;
  // Past the range: a marker far in the future pauses, one far in the past does not.
  if (__builtin_sub_overflow(unix_seconds(), p, &diff)) return p > 0;
  // A marker written at 1,000,000 still pauses at 1,086,399 and no longer at 1,086,400. One
  // slightly in the future gives a negative difference and pauses too.
  return diff < kPauseSecs;
}

// Unwraps an upload failure into the one log line.
void log_failure(const Error& e) {
  log::write("DEBUG", "diag", fmt::format("诊断上报失败，稍后再试：{}", e.message()));
}

// Only a failed exchange is an error here. An HTTP status such as 401 comes back as a reply, so
// that send_batch can decide on a second try.
rt::Task<Result<api::Reply>> post(api::SessionPtr s, std::string token, std::string body) {
  api::Request r;
  r.method = "POST";
  r.url = api::base_url(*s) + "/api/diag";
  r.headers.push_back({"Authorization", "Bearer " + token});
  r.headers.push_back({"Content-Type", "application/json"});
  r.headers.push_back({"Content-Encoding", "gzip"});
  r.body = std::move(body);
  r.timeout = 8000ms;
  auto sent = co_await s->client.send(std::move(r));
  if (!sent) co_return std::unexpected(std::move(sent.error().error));
  co_return std::move(*sent);
}

// The token lock is held only for this copy and is released before the caller starts its next
// request.
rt::Task<std::optional<std::string>> held_token(api::SessionPtr s) {
  auto g = co_await s->tokens.lock();
  if (!*g) co_return std::nullopt;
  co_return (*g)->access_token;
}

// One retry at most: a 401 refreshes the tokens and posts again with what the session then holds.
// The first post copies the body because the second may need it; a second 401 goes to read_json
// like other replies.
rt::Task<Result<json::Value>> send_batch(api::SessionPtr s, std::string body) {
  PEXIL_CO_AWAIT(auto token, api::access_token(s));
  PEXIL_CO_AWAIT(auto first, post(s, token, body));
  if (first.status != 401) co_return api::read_json(first);
  PEXIL_CO_AWAIT(std::ignore, api::refresh_tokens(s, token));
  auto hq = held_token(s);
  auto again = co_await std::move(hq);
  if (!again) co_return std::unexpected(Error(std::string(api::kNotLoggedIn)));
  PEXIL_CO_AWAIT(auto second, post(s, std::move(*again), std::move(body)));
  co_return api::read_json(second);
}

}  // namespace

std::string gzip(std::string_view data) {
  z_stream z{};
  // Negative window bits make zlib emit raw deflate data, so the gzip header and trailer are
  // written by hand around it.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::size_t head = out.size();
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to end
  // the stream.
  out.resize(head + deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + head);
  z.avail_out = static_cast<uInt>(out.size() - head);
  const int rc = deflate(&z, Z_FINISH);
  const auto produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  out.resize(head + produced);
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  const auto len = static_cast<std::uint32_t>(data.size());
  // The trailer is little-endian, CRC first, then the uncompressed length: 300 bytes (0x12C) are
  // written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  return out;
}

std::string upload_body(const std::vector<Event>& batch, std::string_view install) {
  // A plain (sorted) JSON object: every object's keys in ascending byte order.
  nlohmann::json body = nlohmann::json::object();
  body["events"] = nlohmann::json::array();
  for (const auto& e : batch) body["events"].push_back(nlohmann::json::parse(e.serialize(), nullptr, false));
  body["install"] = std::string(install);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool among(const std::vector<Event>& list, const Event& e) { return std::find(list.begin(), list.end(), e) != list.end(); }

}  // namespace

// Works in three steps: pick the batch under files->mu, send it with the mutex released, then lock
// again to record the outcome. The mutex must not be held across the co_await, where the task may
// be suspended for the whole request. A failed send changes nothing on disk, so the same events
// are tried again later.
rt::Task<void> upload_queue(std::shared_ptr<FilesState> files, std::shared_ptr<api::ApiSession> session) {
  if (!session || !diag_enabled() || paused_now()) co_return;
  std::vector<Event> batch;
  {
    std::lock_guard<std::mutex> l(files->mu);
    if (!diag_enabled()) co_return;
    auto q = load_queue();
    // Events already accepted but still in the file are dropped first. The list is cleared only
    // when that removal is saved; otherwise they would be sent again.
    std::erase_if(q, [&](const Event& e) { return among(files->accepted, e); });
    prune_queue(q);
    if (save_queue(q)) files->accepted.clear();
    batch.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(std::min(q.size(), kBatch)));
  }
  if (batch.empty()) co_return;
  const auto text = upload_body(batch, app::read_install_id());
  auto body = text.empty() ? std::string() : gzip(text);
  // An empty body would reach the service as a batch of nothing; the events wait instead.
  if (body.empty()) {
    log_failure(Error("诊断内容无法压缩"));
    co_return;
  }
  auto sq = send_batch(session, std::move(body));
  auto reply = co_await std::move(sq);
  if (!reply) {
    log_failure(reply.error());
    co_return;
  }
  // Only a literal false pauses; a missing "enabled" or one of another type counts as a normal
  // acceptance.
  const bool pause = reply->is_object() && reply->contains("enabled") && (*reply)["enabled"].is_boolean() &&
                     !(*reply)["enabled"].get<bool>();
  std::lock_guard<std::mutex> l(files->mu);
  if (pause) {
    (void)fs::create_dirs(app::diag_dir());
    (void)fs::write_atomic(app::diag_dir() / "paused", std::to_string(unix_seconds()));
    std::error_code ec;
    // A pause discards the whole queue, including events that were not in this batch.
    stdfs::remove(queue_path(), ec);
    co_return;
  }
  // The queue is read afresh because it may have changed during the send; the batch is therefore
  // removed by equality, not by position.
  auto q = load_queue();
  std::erase_if(q, [&](const Event& e) { return among(batch, e); });
  if (auto saved = save_queue(q); !saved) {
    files->accepted.insert(files->accepted.end(), batch.begin(), batch.end());
    log::write("DEBUG", "diag", fmt::format("已上报的诊断没能从队列里删掉，不会再发：{}", saved.error().chain()));
  }
}

rt::Task<void> Diagnostics::upload(std::shared_ptr<api::ApiSession> session) {
  return upload_queue(files_, std::move(session));
}


}  // namespace pexil::diag
