/*
 * Rebuilds a new OVA from the chunks of an older one kept on disk (the seed) and downloads just
 * the byte ranges that are still missing. delta_download leads: it gets the chunk manifest, looks
 * for a seed and calls download_delta, and falls back to the whole-file download when a step
 * fails, though not when the user stops it. download_delta works in a .dpart file beside the
 * target: reuse_local_chunks fills in what the disk already has, missing_ranges groups the rest,
 * and range_worker jobs fetch, check and write those groups. The target appears by rename after
 * the whole file's SHA-256 matches. keep_as_seed stores an image with its manifest for a later
 * run.
 */
#include "pexil/images/delta.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <thread>
#include <cstring>
#include <unordered_map>

#include "jobs.hpp"
#include "pexil/api/http.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/api/status.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"

namespace pexil::images {

namespace {
// A seed is these two files together. The manifest is written last and removed first, so an OVA
// without it counts as no seed.
constexpr std::string_view kSeedOva = "image.ova";
constexpr std::string_view kSeedManifest = "image.chunks.json";
}  // namespace

// The OVA is checked by length alone, because hashing it here would cost a full read.
// reuse_local_chunks hashes a chunk's content before copying it.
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

// Errors are ignored, so a missing directory or file is fine. Removing the manifest first means an
// interruption leaves an OVA that read_seed rejects.
void remove_seed(const stdfs::path& seed_dir) {
  std::error_code ec;
  stdfs::remove(seed_dir / kSeedManifest, ec);
  stdfs::remove(seed_dir / kSeedOva, ec);
}

// Zero stands for every reason read_seed has to refuse: no files, an unreadable manifest or a
// wrong length.
std::uint64_t seed_size(const stdfs::path& seed_dir) {
  auto s = read_seed(seed_dir);
  return s ? s->manifest.size : 0;
}

// Takes the image over by moving it: after success it is gone from its old path. manifest_bytes
// must describe exactly this image, of which the length is compared here.
Status keep_as_seed(const stdfs::path& seed_dir, const stdfs::path& image, std::string_view manifest_bytes) {
  auto m = PEXIL_TRY(parse_chunk_manifest(manifest_bytes));
  std::error_code ec;
  auto len = stdfs::file_size(image, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  if (len != m.size) return fail("OVA 大小和分块清单不一致，不留作种子");
  // The old seed goes only now, so a bad manifest or a wrong length above leaves it usable.
  remove_seed(seed_dir);
  PEXIL_TRY(fs::create_dirs(seed_dir));
  // After the first rename the image itself lies in the seed directory, so a later failure deletes
  // it too and the caller has no image left.
  auto undo = [&](Error e) -> Status {
    remove_seed(seed_dir);
    return std::unexpected(std::move(e));
  };
  // A rename works within one file system only; across two it fails and ends in undo.
  stdfs::rename(image, seed_dir / kSeedOva, ec);
  if (ec) return undo(Error(ec.message()));
  // Written under another name and synced before the rename, so read_seed does not meet a
  // half-written manifest after a crash.
  auto tmp = seed_dir / (std::string(kSeedManifest) + ".tmp");
  {
    const UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return undo(jobs::os_err(errno));
    auto w = jobs::write_all(fd.get(), manifest_bytes, 0);
    bool synced = ::fsync(fd.get()) == 0;
    if (!w) return undo(w.error());
    if (!synced) return undo(jobs::os_err(errno));
  }
  stdfs::rename(tmp, seed_dir / kSeedManifest, ec);
  if (ec) return undo(Error(ec.message()));
  return {};
}

// Drops build metadata: " 1.4.2+b7 " becomes "1.4.2". Without a '+', find returns npos and the
// whole trimmed text stays.
std::string version_core(std::string_view version) {
  auto v = text::trim(version);
  v = v.substr(0, v.find('+'));
  return std::string(text::trim(v));
}

// Accepts 1 to 128 bytes of ASCII letters, digits and ". - _ +", so slashes, spaces and non-ASCII
// bytes are refused. "." and ".." would pass the character test and are therefore named. Plain
// ranges keep the answer independent of the locale.
bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_' || c == '+'))
      return false;
  return true;
}

// Takes the last path segment without query or fragment: "a/b/x.ova?k=1" gives "x.ova". The suffix
// test is case-sensitive, so "x.OVA" gets the name built from the version.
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


using namespace jobs;

namespace {

// A SHA-256 is already evenly spread, so its leading bytes serve as the hash. memcpy avoids a
// misaligned read from the byte array.
struct HashKey {
  std::size_t operator()(const std::array<std::uint8_t, 32>& h) const {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// Chunk `i` may lie at `pos` in a file, `len` bytes long.
struct Spot {
  // Index into the new image's chunks. Entries of the seed index hold 0 here until a match
  // supplies the real one.
  std::size_t i;
  // The resume pass covers whole chunks, the seed pass the hashed content alone.
  std::uint64_t pos, len;
};

// Reads a file forward in large windows, so spots in file order cost one read per window
// rather than one per chunk.
class WindowReader {
 public:
  static constexpr std::uint64_t kWindow = 8 << 20;
  WindowReader(int fd, std::uint64_t file_len) : fd_(fd), file_len_(file_len) {}
  // The view points into buf_ and holds until the next call that refills it. A spot outside the
  // file or a short read gives nullopt, which the callers treat as a missing chunk.
  std::optional<std::string_view> get(std::uint64_t pos, std::uint64_t len) {
    // Compares by subtraction because pos + len could wrap around for a huge offset.
    if (pos > file_len_ || len > file_len_ - pos) return std::nullopt;
    if (pos < at_ || pos + len > at_ + have_) {
      // A spot longer than the window gets a read of its own size, and the end of the file cuts
      // the read: at 15 MiB in a 20 MiB file, want is 5 MiB.
      const std::uint64_t want = std::min(std::max(kWindow, len), file_len_ - pos);
      buf_.resize(want);
      std::uint64_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(pos + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      at_ = pos;
      have_ = got;
      // The window keeps what did arrive, so a shorter spot inside it can still be served.
      if (len > have_) return std::nullopt;
    }
    return std::string_view(buf_).substr(pos - at_, len);
  }

 private:
  int fd_;
  std::uint64_t file_len_;
  std::string buf_;
  std::uint64_t at_ = 0, have_ = 0;
};

// A failed fstat gives 0, which makes WindowReader refuse any non-empty spot: the chunks count as
// missing and no error is raised.
std::uint64_t length_of(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Runs `work` over parts of the spots (sorted by position, cut by bytes) on a few threads
// when there is enough to read; each part reads its own stretch of the file in order.
Status in_parts(std::vector<Spot>& spots, const std::function<Status(std::span<const Spot>)>& work) {
  // Reorders the caller's vector. WindowReader depends on rising positions, since a step back
  // outside its window costs a fresh read.
  std::sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.pos < b.pos; });
  std::uint64_t bytes = 0;
  for (const auto& p : spots) bytes += p.len;
  // Below 32 MiB one thread does it all; above, half the cores, from 1 to 4. hardware_concurrency
  // may report 0, which the clamp turns into 1.
  const std::size_t threads =
      bytes < (std::uint64_t{32} << 20) ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  if (threads == 1) return work(spots);
  std::vector<std::span<const Spot>> parts;
  std::size_t from = 0;
  std::uint64_t acc = 0;
  for (std::size_t k = 0; k < spots.size(); ++k) {
    acc += spots[k].len;
    // Cuts where the running sum passes the next equal share: 100 MiB on 4 threads is cut near 25,
    // 50 and 75 MiB. The last part takes the rest and may be empty, which the work functions
    // accept.
    if (acc >= bytes / threads * (parts.size() + 1) && parts.size() + 1 < threads) {
      parts.emplace_back(spots.data() + from, k + 1 - from);
      from = k + 1;
    }
  }
  parts.emplace_back(spots.data() + from, spots.size() - from);
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // reallocates.
  std::vector<Status> results(parts.size());
  {
    // The jthreads join at the end of this scope, before the results are read. The calling thread
    // does part 0 meanwhile.
    std::vector<std::jthread> pool;
    for (std::size_t k = 1; k < parts.size(); ++k)
      pool.emplace_back([&, k] { results[k] = work(parts[k]); });
    results[0] = work(parts[0]);
  }
  // A failed part does not stop the others; the first error in file order is the one returned.
  for (auto& r : results)
    if (!r) return r;
  return {};
}

}  // namespace

// Two passes fill `have` and `present`: with resume, the chunks already in dpart are hashed again,
// then those still missing are copied from the seed. Neither pass creates dpart, so it must exist
// at its full length. A chunk that cannot be read or does not match stays 0 and is left to the
// download; failing to open or write a file is an error.
Result<LocalChunks> reuse_local_chunks(const std::filesystem::path& dpart, const ChunkManifest& m,
                                       const std::optional<Seed>& seed, bool resume) {
  LocalChunks out;
  // One byte per chunk lets threads set different entries at once without a lock, which packed
  // bits would not.
  out.have.assign(m.chunks.size(), 0);
  std::atomic<std::uint64_t> present{0};
  // Nothing on disk records which chunks were finished, so the hashes decide. This also sorts out
  // a dpart left by another image of equal length.
  if (resume) {
    std::vector<Spot> spots;
    spots.reserve(m.chunks.size());
    for (std::size_t i = 0; i < m.chunks.size(); ++i) spots.push_back({i, m.chunks[i].offset, m.chunks[i].len});
    auto check = [&](std::span<const Spot> part) -> Status {
      const UniqueFd d(::open(dpart.c_str(), O_RDONLY | O_CLOEXEC));
      if (!d) return std::unexpected(os_err(errno));
      WindowReader r(d.get(), length_of(d.get()));
      for (const auto& p : part) {
        auto bytes = r.get(p.pos, p.len);
        if (bytes && chunk_ok(m.chunks[p.i], *bytes)) {
          out.have[p.i] = 1;
          present.fetch_add(p.len);
        }
      }
      return {};
    };
    PEXIL_TRY(in_parts(spots, check));
  }
  out.present = present.load();
  if (!seed) return out;
  std::unordered_map<std::array<std::uint8_t, 32>, Spot, HashKey> index;
  index.reserve(seed->manifest.chunks.size());
  // Keyed by the hash of the content without any grain header, so a grain whose header changed is
  // still found. Of chunks with equal content the first is kept.
  for (const auto& c : seed->manifest.chunks)
    index.try_emplace(c.hash, Spot{0, c.offset + c.content_at(), c.content_len()});
  std::vector<Spot> spots;
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    if (out.have[i]) continue;
    auto it = index.find(m.chunks[i].hash);
    // The length must agree as well, because the padding below is worked out from it. Several new
    // chunks may point at the same seed position.
    if (it != index.end() && it->second.len == m.chunks[i].content_len()) spots.push_back({i, it->second.pos, it->second.len});
  }
  index = {};
  static const std::string zeros(512, '\0');
  auto copy = [&](std::span<const Spot> part) -> Status {
    const UniqueFd s(::open(seed->ova.c_str(), O_RDONLY | O_CLOEXEC));
    if (!s) return std::unexpected(os_err(errno));
    ::posix_fadvise(s.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Opened without O_TRUNC, which would wipe the chunks the first pass confirmed.
    const UniqueFd d(::open(dpart.c_str(), O_WRONLY | O_CLOEXEC));
    if (!d) return std::unexpected(os_err(errno));
    WindowReader r(s.get(), length_of(s.get()));
    BlockWriter w(d.get(), 0);
    for (const auto& p : part) {
      const auto& c = m.chunks[p.i];
      auto bytes = r.get(p.pos, p.len);
      // read_seed compared only the length, so a seed damaged since then is caught here, chunk by
      // chunk.
      if (!bytes || crypto::sha256(*bytes) != c.hash) continue;
      PEXIL_TRY(w.move_to(c.offset));
      // The seed's grain header may carry another lba, so the 12 bytes are rebuilt from the new
      // manifest, followed by content and zero padding. With 1000 bytes of content in a 1024-byte
      // chunk, the padding is 1024 - 12 - 1000 = 12 bytes.
      if (c.grain) {
        char head[12];
        // Shifting writes the numbers little-endian whatever the host's byte order: 0x0102 starts
        // with 02, 01.
        for (int b = 0; b < 8; ++b) head[b] = static_cast<char>(c.grain->lba >> (8 * b));
        for (int b = 0; b < 4; ++b) head[8 + b] = static_cast<char>(c.grain->grain_len >> (8 * b));
        PEXIL_TRY(w.add(std::string_view(head, sizeof head)));
        PEXIL_TRY(w.add(*bytes));
        // The padding up to the chunk's end is below 512 bytes.
        PEXIL_TRY(w.add(std::string_view(zeros).substr(0, c.len - 12 - bytes->size())));
      } else {
        PEXIL_TRY(w.add(*bytes));
      }
      // Set while the bytes may still sit in the writer. A failing flush fails the whole call, so
      // the mark is never used without the data.
      out.have[p.i] = 1;
      present.fetch_add(c.len);
    }
    return w.flush();
  };
  PEXIL_TRY(in_parts(spots, copy));
  out.present = present.load();
  return out;
}

// Gives inclusive pairs of chunk indexes that may span chunks already held. Chunks must be in
// rising offset order without overlap, and `have` must be as long as `chunks`.
std::vector<ChunkRange> missing_ranges(const std::vector<Chunk>& chunks, const std::vector<std::uint8_t>& have) {
  std::vector<ChunkRange> out;
  std::uint64_t wanted = 0;  // bytes of missing chunks in the last range
  for (std::size_t j = 0; j < chunks.size(); ++j) {
    if (have[j]) continue;
    if (!out.empty()) {
      auto& r = out.back();
      const auto& last = chunks[r.last];
      const auto& first = chunks[r.first];
      // Unsigned, so chunks out of order would wrap to a huge gap.
      const std::uint64_t gap = chunks[j].offset - (last.offset + last.len);
      const std::uint64_t span = chunks[j].offset + chunks[j].len - first.offset;
      // A gap costs less than a request of its own, and unchanged bytes stay a small
      // share of the range: scattered small changes are not paid for several times over.
      const std::uint64_t want = wanted + chunks[j].len;
      // span - want is all the unneeded bytes in the range, not just this gap. With 900 wanted
      // bytes in a span of 1000, the 100 others pass while kRangeWaste is at most 9.
      if (gap <= kRangeGap && span <= kRangeSpan && (span - want) * kRangeWaste <= want) {
        r.last = j;
        wanted = want;
        continue;
      }
    }
    out.push_back({j, j});
    wanted = chunks[j].len;
  }
  return out;
}

namespace {

// Filled before the jobs start; after that the workers change only the atomics, so the other
// fields need no lock. `have` keeps the state from before the download.
struct RangeShared {
  std::vector<ChunkRange> ranges;
  std::shared_ptr<const ChunkManifest> manifest;  // shared, never copied
  std::vector<std::uint8_t> have;
  std::string url;
  api::HttpClient client;
  std::filesystem::path dpart;
  DownloadTuning tuning;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint32_t> requests{0};
  std::atomic<std::uint32_t> refetched{0};
};

// Fetches bytes first to last, both inclusive, into memory. sh.done grows as data arrives, and a
// failed try takes its bytes back so that a retry does not count them twice.
Result<std::string> fetch_range(RangeShared& rs, Shared& sh, api::Connection& conn, std::uint64_t first,
                                std::uint64_t last) {
  rs.requests.fetch_add(1);
  const std::uint64_t expected = last - first + 1;
  std::string body;
  body.reserve(expected);
  std::optional<Error> err;
  api::Request req = transfer_request(rs.url, rs.tuning);
  req.headers.push_back({"Range", fmt::format("bytes={}-{}", first, last)});
  req.abort_if = [&sh] { return sh.halted(); };
  req.on_headers = [&](int status, const std::vector<api::Header>&) {
    // A 200 would carry the file from its beginning, which must not be taken for the range.
    if (status != 206) {
      err = api::server_status_error(status, server_status_text(status));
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
  // A callback's own reason is more exact than the broken-off transfer it causes, so it is looked
  // at first.
  if (err) return take_back(*err);
  if (!r) return take_back(sh.halted() ? Error("已停止") : r.error().timed_out ? Error("数据流停住") : r.error().error);
  if (r->stalled) return take_back(Error("数据流停住"));
  if (r->aborted) return take_back(Error("已停止"));
  if (r->body_error) return take_back(*r->body_error);
  if (body.size() < expected) return take_back(Error("数据不完整"));
  return body;
}

// Claims ranges one by one until none is left or the download halts. Chunks reach the file only
// after their check, so a later resume can keep them.
Status range_worker(RangeShared& rs, Shared& sh) {
  const UniqueFd d(::open(rs.dpart.c_str(), O_WRONLY | O_CLOEXEC));
  if (!d) return std::unexpected(os_err(errno));
  api::Connection conn(rs.client);  // one connection serves all of this worker's ranges
  const auto& chunks = rs.manifest->chunks;
  for (;;) {
    // The atomic counter hands an index to one worker only, so no two write the same range.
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
      // n counts failures. With 4 tries the pauses are 1, 2 and 4 times the tuning's pause, and
      // the fourth failure is returned.
      if (n >= rs.tuning.tries || sh.halted()) return std::unexpected(std::move(r).error());
      nap(rs.tuning.pause * (1 << (n - 1)), sh);
    }
    rs.downloaded.fetch_add(body.size());
    BlockWriter out(d.get(), start);  // neighbouring chunks go out in one write
    for (std::size_t k = range.first; k <= range.last; ++k) {
      // Chunks held already came along to bridge a gap. Their bytes on disk were checked and stay
      // untouched.
      if (rs.have[k]) continue;
      const auto& c = chunks[k];
      std::string_view bytes = std::string_view(body).substr(c.offset - start, c.len);
      // Declared outside the retry loop because `bytes` points into it after a refetch.
      std::string alone;
      // A bad chunk is fetched again alone, at most twice, rather than with its whole range. A
      // failed request here ends the worker at once.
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
      PEXIL_TRY(out.move_to(c.offset));
      PEXIL_TRY(out.add(bytes));
    }
    PEXIL_TRY(out.flush());
  }
}

}  // namespace

// The size is limited twice, by the announced length and by the body cap, and the digest is
// compared before parsing.
rt::Task<Result<FetchedChunks>> fetch_chunk_manifest(api::ChunksRef ref, std::string ca_file) {
  api::ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.total_timeout = std::chrono::seconds(120);
  cfg.body_cap = kChunkManifestCap;
  cfg.ca_file = std::move(ca_file);
  auto client = PEXIL_CO_TRY(api::make_client(std::move(cfg)));
  api::Request req;
  req.url = ref.url;
  req.max_redirects = DownloadTuning{}.redirects;
  bool too_big = false;
  req.on_headers = [&too_big](int, const std::vector<api::Header>& hs) {
    for (const auto& h : hs)
      if (text::to_lower_ascii(h.name) == "content-length") {
        auto v = text::trim(h.value);
        std::uint64_t n = 0;
        // Nineteen digits always fit in 64 bits, so the sum below cannot overflow. Longer values
        // count as too big outright, and shorter ones with other characters are ignored.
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
  // Without a usable Content-Length an oversized body shows up as a body error with the cap
  // reached, and gets the same message.
  if (too_big || (r->body_error && r->body.size() >= kChunkManifestCap)) co_return fail("分块清单太大");
  if (r->body_error) co_return std::unexpected(*r->body_error);
  // Tens of MiB to hash and read: on the blocking pool, the body moved there and back.
  auto check = [body = std::move(r->body), want = std::move(ref.sha256)]() mutable -> Result<FetchedChunks> {
    if (!same_digest(crypto::sha256_hex(body), want)) return fail("分块清单的 SHA-256 和后台清单里的不一致");
    auto m = PEXIL_TRY(parse_chunk_manifest(body));
    return FetchedChunks{std::move(body), std::move(m)};
  };
  auto checked = co_await rt::blocking(std::move(check));
  co_return checked;
}

// A stop or a failed transfer leaves the .dpart for a later call to resume; a wrong digest at the
// end deletes it. The manifest must describe the file that sha256 names.
rt::Task<Result<DeltaStats>> download_delta(std::string url, std::filesystem::path target,
                                                         std::string sha256, ChunkManifest manifest,
                                                         std::optional<Seed> seed,
                                                         ImageProgress progress, Stop should_stop,
                                                         DownloadTuning tuning) {
  if (!progress) progress = [](std::uint64_t, std::uint64_t, bool) {};
  if (!same_digest(manifest.sha256, sha256)) co_return fail("分块清单对应的文件和要安装的文件不一致");
  if (std::error_code ec; std::filesystem::exists(target, ec)) {
    PEXIL_CO_AWAIT(auto d, app::sha256_file(target));
    // The right file is already in place, so the statistics stay at their defaults.
    if (same_digest(d, sha256)) co_return DeltaStats{};
  }
  if (target.has_parent_path()) PEXIL_CO_TRY(fs::create_dirs(target.parent_path()));
  const auto dpart = companion(target, "dpart");
  const std::uint64_t total = manifest.size;
  // The file gets its full length on creation, so the length shows only that the layout fits.
  // Which chunks are good is found out by the scan.
  const bool resume = std::filesystem::exists(dpart) && file_size_or_zero(dpart) == total;
  if (!resume) {
    const UniqueFd fd(::open(dpart.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) co_return std::unexpected(os_err(errno));
    // Full length from the start lets the workers write at any offset in any order.
    const int rc = ::ftruncate(fd.get(), static_cast<off_t>(total));
    const int e = errno;
    if (rc != 0) co_return std::unexpected(os_err(e));
  }
  // The manifest is moved away here, so `total` had to be read before. The scan and the workers
  // share this one copy.
  auto shared_manifest = std::make_shared<ChunkManifest>(std::move(manifest));
  auto scan = [dpart, shared_manifest, seed = std::move(seed), resume]() {
    return reuse_local_chunks(dpart, *shared_manifest, seed, resume);
  };
  PEXIL_CO_AWAIT(auto local, rt::blocking(std::move(scan)));
  progress(std::min(local.present, total), total, true);
  if (should_stop.requested()) co_return std::unexpected(cancelled_error(kStopped));

  auto rs = std::make_shared<RangeShared>();
  rs->ranges = missing_ranges(shared_manifest->chunks, local.have);
  rs->manifest = shared_manifest;
  rs->have = std::move(local.have);
  rs->url = url;
  rs->dpart = dpart;
  rs->tuning = tuning;
  api::ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.ca_file = tuning.ca_file;
  rs->client = PEXIL_CO_TRY(api::make_client(std::move(cfg)));
  auto sh = std::make_shared<Shared>();
  StopOnExit guard{sh};
  sh->done = local.present;
  const auto workers = std::min<std::size_t>(rs->ranges.size(), tuning.workers);
  for (std::size_t w = 0; w < workers; ++w) start_job(sh, [rs, sh] { return range_worker(*rs, *sh); });
  // Bridged gaps and refetched chunks also count in sh->done, which can therefore pass the total.
  std::function<void()> tick = [sh, total, &progress] { progress(std::min<std::uint64_t>(sh->done, total), total, true); };
  auto ran = co_await supervise(sh, should_stop, tick, tuning.period);
  if (!ran) {
    // A cancellation goes up unwrapped so that delta_download recognises it and does not start a
    // whole download.
    if (is_cancelled(ran.error())) co_return std::unexpected(std::move(ran).error());
    co_return std::unexpected(Error("增量下载失败（已完成的块保留在 .dpart 里，可续传）", std::move(ran).error()));
  }
  progress(total, total, true);
  // Chunk checks do not prove the assembled file. A .dpart that failed here would pass them again
  // on resume and fail the same way, hence the removal.
  PEXIL_CO_AWAIT(auto digest, app::sha256_file(dpart));
  if (!same_digest(digest, sha256)) {
    remove_quiet(dpart);
    co_return fail("增量重组后整包校验失败（SHA-256 不一致），已删除，请改用整包下载");
  }
  std::error_code ec;
  std::filesystem::rename(dpart, target, ec);
  if (ec) co_return fail(ec.message());
  DeltaStats st;
  // Reused and downloaded bytes can add up to more than the file, as the latter include bridged
  // gaps and refetches.
  st.reused_bytes = local.present;
  st.downloaded_bytes = rs->downloaded;
  st.requests = rs->requests;
  st.refetched_chunks = rs->refetched;
  co_return st;
}


// `delta` and `stats` are set only when the delta path succeeded. Progress carries true for the
// delta path and false for the whole download, which may restart the count after a failed delta.
rt::Task<Result<ImageDownload>> delta_download(ImageProgress progress, api::Asset asset, stdfs::path target,
                                               stdfs::path seed_dir, Stop should_stop, DownloadTuning tuning) {
  ImageDownload out;
  auto full = [&]() -> rt::Task<Result<ImageDownload>> {
    Progress p = [progress](std::uint64_t d, std::uint64_t t) {
      if (progress) progress(d, t, false);
    };
    PEXIL_CO_AWAIT(std::ignore, download_resumable(asset.url, target, asset.sha256, std::move(p), should_stop, tuning,
                                                        asset.size));
    co_return out;
  };
  if (!asset.chunks) co_return co_await full();
  auto fetched = co_await fetch_chunk_manifest(*asset.chunks, tuning.ca_file);
  if (!fetched) {
    log::warn("image", "取不到分块清单，整包下载：" + fetched.error().chain());
    co_return co_await full();
  }
  // A published size of 0 means unknown and is not compared.
  if (!same_digest(fetched->manifest.sha256, asset.sha256) ||
      (asset.size != 0 && asset.size != fetched->manifest.size)) {
    log::warn("image", "分块清单描述的不是要安装的镜像，忽略（整包下载）");
    co_return co_await full();
  }
  // Kept before the seed is looked for, so a whole download also returns the manifest bytes that
  // keep_as_seed needs.
  out.chunk_manifest = fetched->bytes;
  auto find_seed = [seed_dir] { return read_seed(seed_dir); };
  auto seed = co_await rt::blocking(std::move(find_seed));
  if (!seed) {
    log::info("image", "没有可用的旧镜像（种子），整包下载");
    co_return co_await full();
  }
  log::info("image", fmt::format("用本地旧镜像做增量下载（{} 块，种子 {:.2f} GB）", fetched->manifest.chunks.size(),
                                    static_cast<double>(seed->manifest.size) / 1073741824.0));
  // Read before the manifest is moved into the next call.
  const std::uint64_t size = fetched->manifest.size;
  auto r = co_await download_delta(asset.url, target, asset.sha256, std::move(fetched->manifest), std::move(seed),
                                        progress, should_stop, tuning);
  if (r) {
    const double whole = static_cast<double>(size == 0 ? 1 : size);
    log::info("image", fmt::format("增量下载完成：复用本地 {:.1f} MB，下载 {:.1f} MB（{} 个请求，{} 块重下），占整包 {:.0f}%",
                                      static_cast<double>(r->reused_bytes) / 1048576.0,
                                      static_cast<double>(r->downloaded_bytes) / 1048576.0, r->requests,
                                      r->refetched_chunks, static_cast<double>(r->downloaded_bytes) / whole * 100.0));
    out.delta = true;
    out.stats = *r;
    co_return out;
  }
  if (is_cancelled(r.error())) co_return std::unexpected(std::move(r).error());
  log::warn("image", "增量下载失败，改为整包下载：" + r.error().chain());
  // The whole download works in its own .part file and cannot use these chunks, so their disk
  // space is freed first.
  jobs::remove_quiet(companion(target, "dpart"));
  co_return co_await full();
}

}  // namespace pexil::images
