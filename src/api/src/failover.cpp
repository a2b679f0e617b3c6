// Finding a working service address when the one in use cannot be reached.
#include <algorithm>

#include "pexil/api/bootstrap.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"

namespace pexil::api::bootstrap {

using namespace std::chrono_literals;

namespace {

std::string trimmed_base(std::string_view s) {
  std::string t(text::trim_unicode(s));
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

bool contains_ci(const std::vector<std::string>& list, std::string_view s) {
  std::string want = text::to_lower_ascii(s);
  for (const auto& x : list)
    if (x.size() == want.size() && text::to_lower_ascii(x) == want) return true;
  return false;
}

// Sort key for sources: dns first, then boot-file URLs, then npm.
int kind_rank(const std::string& s) {
  if (s.starts_with("dns:")) return 0;
  if (s.starts_with("npm:")) return 2;
  return 1;
}

}  // namespace

// Has shorter limits than the session client, as a search may have to wait on several dead
// addresses in turn. Replies are capped at 1 MiB.
HttpClient boot_client(const api::Settings& settings) {
  api::ClientConfig cfg;
  cfg.default_headers.push_back({"X-Pexil-Client", settings.client_version});
  cfg.connect_timeout = 5s;
  cfg.total_timeout = 10s;
  cfg.body_cap = std::size_t{1} << 20;
  cfg.ca_file = settings.ca_file;
  auto c = api::make_client(std::move(cfg));
  return c ? *c : HttpClient();
}

// Cached addresses come before the built-in ones, and this is the probing order. It reads
// boot.json and verifies its signature, so coroutines here run it through rt::blocking.
std::vector<std::string> endpoint_candidates(const api::Settings& settings) {
  std::vector<std::string> out;
  if (auto cached = load_cache(settings))
    for (const auto& a : cached->api) push_unique(out, a);
  for (const auto& b : settings.builtin_bases) push_unique(out, b);
  return out;
}

bool is_listed_endpoint(const api::Settings& settings, std::string_view base) {
  std::string b = trimmed_base(base);
  return contains_ci(endpoint_candidates(settings), b);
}

rt::Task<bool> probe_health(HttpClient client, std::string base) {
  api::Request r;
  r.url = base + "/healthz";
  // Tighter than the 10 s of boot_client, so one silent address uses up less of the search budget.
  r.timeout = 6s;
  r.skip_body = true;
  auto reply = co_await client.send(std::move(r));
  co_return reply && reply->success();
}

// The Service is held by reference and must outlive this task, which may run detached. Failures
// leave the stored list as it was.
rt::Task<void> refresh_from_server(api::Service& service, HttpClient client, std::string base) {
  api::Request r;
  r.url = base + "/api/public/boot";
  auto reply = co_await client.send(std::move(r));
  if (!reply || !reply->success() || reply->body_error) co_return;
  std::string text = text::to_utf8_lossy(reply->body);
  // The job owns copies of the text and the base, so the views apply_code receives stay valid
  // while it runs.
  auto job = [&service, text, base] { return service.apply_code(text, base); };
  auto applied = co_await rt::blocking(std::move(job));
  if (!applied) log::warn("boot", "后台给的地址列表用不了：" + applied.error().chain());
}

rt::Task<void> refresh_list_task(api::Service& service, std::string base) {
  co_await refresh_from_server(service, boot_client(service.settings()), std::move(base));
}

// Probes the known addresses first, then asks sources for newer codes and probes the addresses
// they name. The first healthy address ends the search.
rt::Task<std::optional<WorkingBase>> find_working_base(api::Service& service, HttpClient client, std::string failed) {
  const api::Settings& settings = service.settings();
  const std::string f = trimmed_base(failed);
  // The failed address counts as tried from the start, so it is not probed again; give_up
  // subtracts it from its count.
  std::vector<std::string> tried{f};
  std::vector<std::string> tried_sources;
  auto give_up = [&]() {
    log::warn("boot", "后台 " + f + " 连不上，也没找到别的能连上的地址（试过 " + std::to_string(tried.size() - 1) +
                             " 个地址、" + std::to_string(tried_sources.size()) + " 个来源）");
  };

  auto list_candidates = [&settings] { return endpoint_candidates(settings); };
  auto candidates = co_await rt::blocking(std::move(list_candidates));
  for (const auto& c : candidates) {
    if (contains_ci(tried, c)) continue;
    if (client.past_deadline()) break;
    tried.push_back(c);
    bool healthy = co_await probe_health(client, c);
    if (healthy) co_return WorkingBase{c, "后台 " + f + " 连不上，换到 " + c};
  }

  std::vector<std::string> found_sources;
  // A code can name further sources, which a later round then reads. Three rounds bound such a
  // chain.
  for (int round = 0; round < 3 && !client.past_deadline(); ++round) {
    auto read_cache = [&settings] { return load_cache(settings); };
    // Read again in each round, because apply_code may have stored a newer code in the one before.
    auto cached = co_await rt::blocking(std::move(read_cache));
    std::vector<std::string> list;
    if (cached)
      for (const auto& s : cached->src) push_unique(list, s);
    for (const auto& s : found_sources) push_unique(list, s);
    for (const auto& s : settings.builtin_sources) push_unique(list, s);
    // The sort must be stable: within one kind, cached sources stay ahead of found ones and those
    // ahead of the built-in ones.
    std::stable_sort(list.begin(), list.end(),
                     [](const std::string& a, const std::string& b) { return kind_rank(a) < kind_rank(b); });
    std::erase_if(list, [&](const std::string& s) {
      return std::find(tried_sources.begin(), tried_sources.end(), s) != tried_sources.end();
    });
    // No source is left that has not been read, so another round could bring nothing new.
    if (list.empty()) break;
    for (const auto& s : list) {
      if (client.past_deadline()) break;
      tried_sources.push_back(s);
      auto text = co_await fetch_source(client, settings, s);
      if (!text) {
        log::warn("boot", "来源 " + s + " 取不到：" + text.error().chain());
        continue;
      }
      // Fetched text counts only after apply_code has verified it. A code older than the cached
      // one fails there, and its addresses are not probed.
      auto job = [&service, t = std::move(*text), s] { return service.apply_code(t, s); };
      auto applied = co_await rt::blocking(std::move(job));
      if (!applied) {
        log::warn("boot", "来源 " + s + " 的内容用不了：" + applied.error().chain());
        continue;
      }
      for (const auto& a : applied->payload.api) {
        if (contains_ci(tried, a)) continue;
        if (client.past_deadline()) break;
        tried.push_back(a);
        bool healthy = co_await probe_health(client, a);
        if (healthy) co_return WorkingBase{a, "后台 " + f + " 连不上，从 " + s + " 拿到新地址 " + a};
      }
      // Used from the next round on, as the list being walked is already fixed.
      for (const auto& x : applied->payload.src) push_unique(found_sources, x);
    }
  }
  give_up();
  co_return std::nullopt;
}

// Gives the base to use now, or none. The lock is held for the whole search, so callers that fail
// together cause one search; those waiting then find the base changed and take it.
rt::Task<std::optional<std::string>> fail_over(SessionPtr s, std::string failed) {
  auto last_failed = co_await s->fail_over_lock.lock();
  std::string current = s->base();
  // An exact comparison, so `failed` must be the text that base() gave for the request.
  if (current != failed) co_return current;  // another fail-over has moved the session on
  // After a fruitless search, calls within 60 s give up at once: one at 59 s returns none, one at
  // 60 s searches again.
  if (*last_failed && clock().now() - **last_failed < 60s) co_return std::nullopt;
  // One whole search has a time budget, so a command never waits minutes behind this lock.
  api::Service& service = s->service;
  auto budget = service.settings().fail_over_budget;
  HttpClient client = boot_client(service.settings());
  // The deadline goes on the client passed to the search; `client` itself is used again below for
  // the list refresh.
  auto found = co_await find_working_base(service, client.with_deadline(std::chrono::steady_clock::now() + budget), failed);
  // The time is taken after the search, so the 60 s pause counts from its end.
  if (!found) {
    *last_failed = clock().now();
    co_return std::nullopt;
  }
  co_await service.save_server_url(s, found->base);
  last_failed->reset();
  // Said once the session uses the new address and the client state names it.
  log::info("boot", found->said);
  // Not awaited, so the caller can resend its request without waiting for the new address list.
  rt::spawn(refresh_from_server(service, client, found->base));
  co_return found->base;
}

}  // namespace pexil::api::bootstrap
