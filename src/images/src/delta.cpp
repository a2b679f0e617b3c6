#include "pexil/images/delta.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "jobs.hpp"
#include "pexil/api/http.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"

namespace pexil::image_delta {

namespace {
constexpr std::string_view kSeedOva = "image.ova";
constexpr std::string_view kSeedManifest = "image.chunks.json";
}  // namespace

std::optional<Seed> read_seed(const stdfs::path& seed_dir) {
  auto bytes = fs::read_file(seed_dir / kSeedManifest);
  if (!bytes) return std::nullopt;
  auto m = parse_chunk_manifest(*bytes);
  if (!m) return std::nullopt;
  std::error_code ec;
  auto len = stdfs::file_size(seed_dir / kSeedOva, ec);
  if (ec || len != m->size) return std::nullopt;
  return Seed{seed_dir / kSeedOva, std::move(*m)};
}

void remove_seed(const stdfs::path& seed_dir) {
  std::error_code ec;
  stdfs::remove(seed_dir / kSeedManifest, ec);
  stdfs::remove(seed_dir / kSeedOva, ec);
}

std::uint64_t seed_size(const stdfs::path& seed_dir) {
  auto s = read_seed(seed_dir);
  return s ? s->manifest.size : 0;
}

Status keep_as_seed(const stdfs::path& seed_dir, const stdfs::path& image, std::string_view manifest_bytes) {
  auto m = PEXIL_TRY(parse_chunk_manifest(manifest_bytes));
  std::error_code ec;
  auto len = stdfs::file_size(image, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  if (len != m.size) return fail("OVA 大小和分块清单不一致，不留作种子");
  remove_seed(seed_dir);
  PEXIL_TRY(fs::create_dirs(seed_dir));
  auto undo = [&](Error e) -> Status {
    remove_seed(seed_dir);
    return std::unexpected(std::move(e));
  };
  stdfs::rename(image, seed_dir / kSeedOva, ec);
  if (ec) return undo(Error(ec.message()));
  auto tmp = seed_dir / (std::string(kSeedManifest) + ".tmp");
  {
    const UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return undo(api::jobs::os_err(errno));
    auto w = api::jobs::write_all(fd.get(), manifest_bytes, 0);
    bool synced = ::fsync(fd.get()) == 0;
    if (!w) return undo(w.error());
    if (!synced) return undo(api::jobs::os_err(errno));
  }
  stdfs::rename(tmp, seed_dir / kSeedManifest, ec);
  if (ec) return undo(Error(ec.message()));
  return {};
}

std::string version_core(std::string_view version) {
  auto v = text::trim(version);
  v = v.substr(0, v.find('+'));
  return std::string(text::trim(v));
}

bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_' || c == '+'))
      return false;
  return true;
}

std::string image_file_name(const api::Asset& a) {
  std::string_view u = a.url;
  u = u.substr(0, u.find_first_of("?#"));
  auto slash = u.rfind('/');
  auto last = slash == std::string_view::npos ? u : u.substr(slash + 1);
  if (last.size() >= 4 && last.ends_with(".ova")) return std::string(last);
  return fmt::format("pexil-{}.ova", version_core(a.version));
}

std::string manual_image_hint(const api::Asset& a, const stdfs::path& images_dir) {
  return fmt::format("也可以向客服索取系统文件 {}，放到 {} 里再安装，就不用下载了。", image_file_name(a),
                     images_dir.string());
}

}  // namespace pexil::image_delta

namespace pexil::api {

using namespace jobs;
using image_delta::Chunk;
using image_delta::ChunkManifest;

namespace {

bool read_exact(int fd, std::string& buf, std::uint64_t at, std::uint64_t len) {
  buf.resize(len);
  std::uint64_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

struct HashKey {
  std::size_t operator()(const std::array<std::uint8_t, 32>& h) const {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

}  // namespace

Result<LocalChunks> reuse_local_chunks(const std::filesystem::path& dpart, const ChunkManifest& m,
                                       const std::optional<image_delta::Seed>& seed, bool resume) {
  LocalChunks out;
  out.have.assign(m.chunks.size(), 0);
  const UniqueFd d(::open(dpart.c_str(), O_RDWR | O_CLOEXEC));
  if (!d) return std::unexpected(os_err(errno));
  std::string buf;
  if (resume) {
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
      const auto& c = m.chunks[i];
      if (read_exact(d.get(), buf, c.offset, c.len) && chunk_ok(c, buf)) {
        out.have[i] = 1;
        out.present += c.len;
      }
    }
  }
  if (!seed) return out;
  struct Where {
    std::uint64_t pos, len;
  };
  std::unordered_map<std::array<std::uint8_t, 32>, Where, HashKey> index;
  index.reserve(seed->manifest.chunks.size());
  for (const auto& c : seed->manifest.chunks) index.try_emplace(c.hash, Where{c.offset + c.content_at(), c.content_len()});
  const UniqueFd s(::open(seed->ova.c_str(), O_RDONLY | O_CLOEXEC));
  if (!s) return std::unexpected(os_err(errno));
  ::posix_fadvise(s.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st{};
  if (::fstat(s.get(), &st) != 0) return std::unexpected(os_err(errno));
  const auto seed_len = static_cast<std::uint64_t>(st.st_size);
  std::string chunk;
  for (std::size_t i = 0; i < m.chunks.size() && !index.empty(); ++i) {
    if (out.have[i]) continue;
    const auto& c = m.chunks[i];
    auto it = index.find(c.hash);
    if (it == index.end() || it->second.len != c.content_len() || it->second.pos > seed_len ||
        it->second.len > seed_len - it->second.pos)
      continue;
    if (!read_exact(s.get(), buf, it->second.pos, it->second.len)) continue;
    if (crypto::sha256(buf) != c.hash) continue;
    if (c.grain) {
      chunk.assign(c.len, '\0');
      for (int b = 0; b < 8; ++b) chunk[b] = static_cast<char>(c.grain->lba >> (8 * b));
      for (int b = 0; b < 4; ++b) chunk[8 + b] = static_cast<char>(c.grain->grain_len >> (8 * b));
      std::memcpy(chunk.data() + 12, buf.data(), buf.size());
      PEXIL_TRY(write_all(d.get(), chunk, c.offset));
    } else {
      PEXIL_TRY(write_all(d.get(), buf, c.offset));
    }
    out.have[i] = 1;
    out.present += c.len;
  }
  return out;
}

std::vector<ChunkRange> missing_ranges(const std::vector<Chunk>& chunks, const std::vector<std::uint8_t>& have) {
  std::vector<ChunkRange> out;
  for (std::size_t j = 0; j < chunks.size(); ++j) {
    if (have[j]) continue;
    if (!out.empty()) {
      auto& r = out.back();
      const auto& last = chunks[r.last];
      const auto& first = chunks[r.first];
      std::uint64_t gap = chunks[j].offset - (last.offset + last.len);
      std::uint64_t span = chunks[j].offset + chunks[j].len - first.offset;
      if (gap <= kRangeGap && span <= kRangeSpan) {
        r.last = j;
        continue;
      }
    }
    out.push_back({j, j});
  }
  return out;
}

namespace {

struct RangeShared {
  std::vector<ChunkRange> ranges;
  std::shared_ptr<const ChunkManifest> manifest;  // shared, never copied
  std::vector<std::uint8_t> have;
  std::string url;
  HttpClient client;
  std::filesystem::path dpart;
  DownloadTuning tuning;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint32_t> requests{0};
  std::atomic<std::uint32_t> refetched{0};
};

Result<std::string> fetch_range(RangeShared& rs, Shared& sh, Connection& conn, std::uint64_t first,
                                std::uint64_t last) {
  rs.requests.fetch_add(1);
  const std::uint64_t expected = last - first + 1;
  std::string body;
  body.reserve(expected);
  std::optional<Error> err;
  Request req = transfer_request(rs.url, rs.tuning);
  req.headers.push_back({"Range", fmt::format("bytes={}-{}", first, last)});
  req.abort_if = [&sh] { return sh.halted(); };
  req.on_headers = [&](int status, const std::vector<Header>&) {
    if (status != 206) {
      err = Error(server_status_text(status));
      return false;
    }
    return true;
  };
  req.on_body = [&](std::string_view b) {
    if (sh.halted()) {
      err = Error("已停止");
      return false;
    }
    if (body.size() + b.size() > expected) {
      err = Error("数据比请求的多");
      return false;
    }
    body.append(b);
    sh.done.fetch_add(b.size());
    return true;
  };
  auto r = conn.perform(req);
  auto take_back = [&](Error e) -> Result<std::string> {
    sh.done.fetch_sub(body.size());
    return std::unexpected(std::move(e));
  };
  if (err) return take_back(*err);
  if (!r) return take_back(sh.halted() ? Error("已停止") : r.error().timed_out ? Error("数据流停住") : r.error().error);
  if (r->stalled) return take_back(Error("数据流停住"));
  if (r->aborted) return take_back(Error("已停止"));
  if (r->body_error) return take_back(*r->body_error);
  if (body.size() < expected) return take_back(Error("数据不完整"));
  return body;
}

Status range_worker(RangeShared& rs, Shared& sh) {
  const UniqueFd d(::open(rs.dpart.c_str(), O_WRONLY | O_CLOEXEC));
  if (!d) return std::unexpected(os_err(errno));
  Connection conn(rs.client);  // one connection serves all of this worker's ranges
  const auto& chunks = rs.manifest->chunks;
  for (;;) {
    std::size_t idx = rs.next.fetch_add(1);
    if (idx >= rs.ranges.size() || sh.halted()) return {};
    const auto& range = rs.ranges[idx];
    const std::uint64_t start = chunks[range.first].offset;
    const std::uint64_t end = chunks[range.last].offset + chunks[range.last].len;
    std::string body;
    for (int n = 0;;) {
      auto r = fetch_range(rs, sh, conn, start, end - 1);
      if (r) {
        body = std::move(*r);
        break;
      }
      ++n;
      if (n >= rs.tuning.tries || sh.halted()) return std::unexpected(std::move(r).error());
      nap(rs.tuning.pause * (1 << (n - 1)), sh);
    }
    rs.downloaded.fetch_add(body.size());
    for (std::size_t k = range.first; k <= range.last; ++k) {
      if (rs.have[k]) continue;
      const auto& c = chunks[k];
      std::string_view bytes = std::string_view(body).substr(c.offset - start, c.len);
      std::string alone;
      for (int refetch = 0; !chunk_ok(c, bytes);) {
        if (refetch >= 2 || sh.halted()) return fail(fmt::format("第 {} 块下载后校验失败", k));
        ++refetch;
        rs.refetched.fetch_add(1);
        auto r = fetch_range(rs, sh, conn, c.offset, c.offset + c.len - 1);
        if (!r) return std::unexpected(std::move(r).error());
        alone = std::move(*r);
        rs.downloaded.fetch_add(alone.size());
        bytes = alone;
      }
      PEXIL_TRY(write_all(d.get(), bytes, c.offset));
    }
  }
}

}  // namespace

rt::Task<Result<FetchedChunks>> fetch_chunk_manifest(ChunksRef ref) {
  ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.total_timeout = std::chrono::seconds(120);
  cfg.body_cap = kChunkManifestCap;
  cfg.ca_file = settings()->ca_file;
  auto client = PEXIL_CO_TRY(make_client(std::move(cfg)));
  Request req;
  req.url = ref.url;
  req.max_redirects = DownloadTuning{}.redirects;
  bool too_big = false;
  req.on_headers = [&too_big](int, const std::vector<Header>& hs) {
    for (const auto& h : hs)
      if (text::to_lower_ascii(h.name) == "content-length") {
        auto v = text::trim(h.value);
        std::uint64_t n = 0;
        bool digits = !v.empty() && v.size() <= 19;
        for (char c : v) digits = digits && c >= '0' && c <= '9';
        if (digits)
          for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if ((digits && n > kChunkManifestCap) || v.size() > 19) too_big = true;
      }
    return !too_big;
  };
  auto r = co_await client.send(std::move(req));
  if (!r) co_return std::unexpected(std::move(r).error().error);
  if (!r->success()) co_return fail("分块清单下载失败：" + server_status_text(r->status));
  if (too_big || (r->body_error && r->body.size() >= kChunkManifestCap)) co_return fail("分块清单太大");
  if (r->body_error) co_return std::unexpected(*r->body_error);
  if (!same_digest(crypto::sha256_hex(r->body), ref.sha256)) co_return fail("分块清单的 SHA-256 和后台清单里的不一致");
  auto m = PEXIL_CO_TRY(image_delta::parse_chunk_manifest(r->body));
  co_return FetchedChunks{std::move(r->body), std::move(m)};
}

rt::Task<Result<image_delta::DeltaStats>> download_delta(std::string url, std::filesystem::path target,
                                                         std::string sha256, ChunkManifest manifest,
                                                         std::optional<image_delta::Seed> seed,
                                                         image_delta::ImageProgress progress, Stop should_stop,
                                                         DownloadTuning tuning) {
  if (!progress) progress = [](std::uint64_t, std::uint64_t, bool) {};
  if (!same_digest(manifest.sha256, sha256)) co_return fail("分块清单对应的文件和要安装的文件不一致");
  if (std::error_code ec; std::filesystem::exists(target, ec)) {
    PEXIL_CO_AWAIT(auto d, util::sha256_file(target));
    if (same_digest(d, sha256)) co_return image_delta::DeltaStats{};
  }
  if (target.has_parent_path()) PEXIL_CO_TRY(fs::create_dirs(target.parent_path()));
  const auto dpart = companion(target, "dpart");
  const std::uint64_t total = manifest.size;
  const bool resume = std::filesystem::exists(dpart) && file_size_or_zero(dpart) == total;
  if (!resume) {
    const UniqueFd fd(::open(dpart.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) co_return std::unexpected(os_err(errno));
    const int rc = ::ftruncate(fd.get(), static_cast<off_t>(total));
    const int e = errno;
    if (rc != 0) co_return std::unexpected(os_err(e));
  }
  auto shared_manifest = std::make_shared<ChunkManifest>(std::move(manifest));
  auto scan = [dpart, shared_manifest, seed = std::move(seed), resume]() {
    return reuse_local_chunks(dpart, *shared_manifest, seed, resume);
  };
  PEXIL_CO_AWAIT(auto local, rt::blocking(std::move(scan)));
  progress(std::min(local.present, total), total, true);
  if (should_stop.requested()) co_return std::unexpected(cancelled_error());

  auto rs = std::make_shared<RangeShared>();
  rs->ranges = missing_ranges(shared_manifest->chunks, local.have);
  rs->manifest = shared_manifest;
  rs->have = std::move(local.have);
  rs->url = url;
  rs->dpart = dpart;
  rs->tuning = tuning;
  ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.ca_file = settings()->ca_file;
  rs->client = PEXIL_CO_TRY(make_client(std::move(cfg)));
  auto sh = std::make_shared<Shared>();
  StopOnExit guard{sh};
  sh->done = local.present;
  const auto workers = std::min<std::size_t>(rs->ranges.size(), tuning.workers);
  for (std::size_t w = 0; w < workers; ++w) start_job(sh, [rs, sh] { return range_worker(*rs, *sh); });
  std::function<void()> tick = [sh, total, &progress] { progress(std::min<std::uint64_t>(sh->done, total), total, true); };
  auto ran = co_await supervise(sh, should_stop, tick, tuning.period);
  if (!ran) {
    if (is_cancelled(ran.error())) co_return std::unexpected(std::move(ran).error());
    co_return std::unexpected(Error("增量下载失败（已完成的块保留在 .dpart 里，可续传）", std::move(ran).error()));
  }
  progress(total, total, true);
  PEXIL_CO_AWAIT(auto digest, util::sha256_file(dpart));
  if (!same_digest(digest, sha256)) {
    remove_quiet(dpart);
    co_return fail("增量重组后整包校验失败（SHA-256 不一致），已删除，请改用整包下载");
  }
  std::error_code ec;
  std::filesystem::rename(dpart, target, ec);
  if (ec) co_return fail(ec.message());
  image_delta::DeltaStats st;
  st.reused_bytes = local.present;
  st.downloaded_bytes = rs->downloaded;
  st.requests = rs->requests;
  st.refetched_chunks = rs->refetched;
  co_return st;
}

}  // namespace pexil::api

namespace pexil::image_delta {

rt::Task<Result<ImageDownload>> delta_download(ImageProgress progress, api::Asset asset, stdfs::path target,
                                               stdfs::path seed_dir, Stop should_stop, api::DownloadTuning tuning) {
  ImageDownload out;
  auto full = [&]() -> rt::Task<Result<ImageDownload>> {
    api::Progress p = [progress](std::uint64_t d, std::uint64_t t) {
      if (progress) progress(d, t, false);
    };
    PEXIL_CO_AWAIT(std::ignore, api::download_resumable(asset.url, target, asset.sha256, std::move(p), should_stop, tuning));
    co_return out;
  };
  if (!asset.chunks) co_return co_await full();
  auto fetched = co_await api::fetch_chunk_manifest(*asset.chunks);
  if (!fetched) {
    logbuf::warn("image", "取不到分块清单，整包下载：" + fetched.error().chain());
    co_return co_await full();
  }
  if (!api::same_digest(fetched->manifest.sha256, asset.sha256) ||
      (asset.size != 0 && asset.size != fetched->manifest.size)) {
    logbuf::warn("image", "分块清单描述的不是要安装的镜像，忽略（整包下载）");
    co_return co_await full();
  }
  out.chunk_manifest = fetched->bytes;
  auto seed = read_seed(seed_dir);
  if (!seed) {
    logbuf::info("image", "没有可用的旧镜像（种子），整包下载");
    co_return co_await full();
  }
  logbuf::info("image", fmt::format("用本地旧镜像做增量下载（{} 块，种子 {:.2f} GB）", fetched->manifest.chunks.size(),
                                    static_cast<double>(seed->manifest.size) / 1073741824.0));
  const std::uint64_t size = fetched->manifest.size;
  auto r = co_await api::download_delta(asset.url, target, asset.sha256, std::move(fetched->manifest), std::move(seed),
                                        progress, should_stop, tuning);
  if (r) {
    const double whole = static_cast<double>(size == 0 ? 1 : size);
    logbuf::info("image", fmt::format("增量下载完成：复用本地 {:.1f} MB，下载 {:.1f} MB（{} 个请求，{} 块重下），占整包 {:.0f}%",
                                      static_cast<double>(r->reused_bytes) / 1048576.0,
                                      static_cast<double>(r->downloaded_bytes) / 1048576.0, r->requests,
                                      r->refetched_chunks, static_cast<double>(r->downloaded_bytes) / whole * 100.0));
    out.delta = true;
    out.stats = *r;
    co_return out;
  }
  if (is_cancelled(r.error())) co_return std::unexpected(std::move(r).error());
  logbuf::warn("image", "增量下载失败，改为整包下载：" + r.error().chain());
  api::jobs::remove_quiet(api::companion(target, "dpart"));
  co_return co_await full();
}

}  // namespace pexil::image_delta
