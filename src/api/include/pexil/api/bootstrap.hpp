#pragma once
// Finding a working service address: the known addresses and their health probes, boot
// sources (DNS-over-HTTPS TXT records, npm package files, boot files), signed
// configuration codes and their cache boot.json, and the fail-over that ties them together.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/api/http.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::api::bootstrap {

inline constexpr std::string_view kCodePrefix = "pexil1.";
inline constexpr std::size_t kMaxCodeChars = 4096;
inline constexpr std::size_t kMinCodeBytes = 82;
inline constexpr std::size_t kMaxInflated = 65536;
inline constexpr std::size_t kMaxSourceText = 65536;
inline constexpr std::string_view kManualOrigin = "手动配置码";

// ---- configuration codes ----
struct Payload {
  std::uint32_t v = 0;
  std::int64_t seq = 0;
  std::vector<std::string> api;
  std::vector<std::string> src;
  bool operator==(const Payload&) const = default;
};

struct Applied {
  Payload payload;
  bool newer = false;
};

// The code found in a longer text: the prefix and the base64url characters after it,
// skipping white space, quotes and backslashes. None when the text holds no prefix.
std::optional<std::string> extract_code(std::string_view text);
// Every check of a code; the errors are BOOT_NOT_FOUND and BOOT_SIGNATURE.
Result<Payload> decode_code(std::string_view text, const std::vector<std::string>& trusted_keys);
// Verifies with the trusted keys of the settings; stores a newer code in boot.json. The
// caller holds the boot cache's lock (api::Service::apply_code).
Result<Applied> apply_code_locked(const api::Settings& settings, std::string_view text, std::string_view source);
std::optional<Payload> load_cache(const api::Settings& settings);
std::filesystem::path cache_path();
// Appends url (trimmed, trailing "/" cut) unless empty or already there (ASCII case ignored).
void push_unique(std::vector<std::string>& list, std::string_view url);

// The address and source rules of a code's lists.
bool passes_address_rule(std::string_view s);
bool passes_source_rule(std::string_view s);

// ---- boot sources ----
// The settings outlive the call (the Service's own).
rt::Task<Result<std::string>> fetch_source(HttpClient client, const api::Settings& settings, std::string source);
rt::Task<Result<std::string>> fetch_dns_txt(HttpClient client, const api::Settings& settings, std::string name);
rt::Task<Result<std::string>> fetch_npm(HttpClient client, const api::Settings& settings, std::string package);
rt::Task<Result<std::string>> fetch_text(HttpClient client, std::string url);
std::string build_txt_query(std::string_view name);
std::vector<std::string> parse_txt_records(std::string_view message);
std::string base64url_encode(std::string_view bytes);

// ---- addresses and fail-over ----
// The bootstrap client: X-Pexil-Client, 5 s to connect, 10 s per request.
HttpClient boot_client(const api::Settings& settings);
// The cached code's api list, then the built-in bases (merged with push_unique).
std::vector<std::string> endpoint_candidates(const api::Settings& settings);
bool is_listed_endpoint(const api::Settings& settings, std::string_view base);
rt::Task<bool> probe_health(HttpClient client, std::string base);
rt::Task<void> refresh_from_server(api::Service& service, HttpClient client, std::string base);
// An address that answers in place of a failed one, and the line that tells how it was found
// (the caller says it once the session has moved there).
struct WorkingBase {
  std::string base;
  std::string said;
};
rt::Task<std::optional<WorkingBase>> find_working_base(api::Service& service, HttpClient client, std::string failed);
// The session's own service searches; a working address becomes its base and the saved one.
rt::Task<std::optional<std::string>> fail_over(SessionPtr s, std::string failed);
// Body of the background task started by api::spawn_list_refresh.
rt::Task<void> refresh_list_task(api::Service& service, std::string base);

}  // namespace pexil::api::bootstrap
