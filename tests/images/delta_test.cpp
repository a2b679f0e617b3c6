// The delta update from a seed: only the missing chunks are fetched; every road that
// cannot work falls back to the full download.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "pexil/api/settings.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/images/delta.hpp"
#include "release_host.hpp"

namespace api = pexil::api;
namespace idl = pexil::images;
namespace stdfs = std::filesystem;
using pexil::test::MadeImage;
using pexil::test::ReleaseHostTest;
using pexil::test::ReleaseHost;
using pexil::test::sha256_of;

namespace {

// Small sizes and short waits let images of test size go through the same paths quickly. The CA
// file is needed for the client to accept the test host over https.
idl::DownloadTuning delta_tuning() {
  idl::DownloadTuning t;
  t.ca_file = pexil::test::ReleaseHost::get().ca_file();
  t.threshold = 256 * 1024;
  t.piece = 64 * 1024;
  t.pause = std::chrono::milliseconds(20);
  t.stall = std::chrono::seconds(1);
  t.period = std::chrono::milliseconds(20);
  return t;
}

// Lays the chunks end to end: lengths 200K, 60K, 200K get the offsets 0, 200K, 260K. Hashes stay
// at their default, as the range rules are tested on positions and lengths alone.
std::vector<idl::Chunk> chunks_of(std::initializer_list<std::uint64_t> lens) {
  std::vector<idl::Chunk> out;
  std::uint64_t at = 0;
  for (auto l : lens) {
    idl::Chunk c;
    c.offset = at;
    c.len = l;
    at += l;
    out.push_back(c);
  }
  return out;
}

// Each wanted pair holds the first and last chunk index, both inclusive. Take a present gap of
// 60K: between two missing 200K chunks it is below a third of the 400K wanted, so one range covers
// all three; between two 64K chunks a third is only about 43K, so it splits. Three 3 MiB chunks
// split after the second, as 9 MiB would pass the 8 MiB span, yet a single 20 MiB chunk stays
// whole.
TEST(MissingRanges, GapAndSpanRules) {
  constexpr std::uint64_t K = 1024, M = 1024 * 1024;
  struct Case {
    const char* what;
    std::vector<idl::Chunk> chunks;
    // Parallel to chunks: 1 where the chunk is already present, 0 where it must be fetched.
    std::vector<std::uint8_t> have;
    std::vector<std::pair<std::size_t, std::size_t>> want;
  } cases[] = {
      {"all present", chunks_of({K, K}), {1, 1}, {}},
      {"gap cheaper than a request joins", chunks_of({200 * K, 60 * K, 200 * K}), {0, 1, 0}, {{0, 2}}},
      {"gap above a third of the wanted bytes splits", chunks_of({64 * K, 60 * K, 64 * K}), {0, 1, 0},
       {{0, 0}, {2, 2}}},
      {"gap dearer than a request splits", chunks_of({64 * K, 100 * K, 64 * K}), {0, 1, 0}, {{0, 0}, {2, 2}}},
      {"every fourth small chunk missing", chunks_of({8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K}),
       {0, 1, 1, 1, 0, 1, 1, 1, 0}, {{0, 0}, {4, 4}, {8, 8}}},
      {"runs of changes with one small gap join", chunks_of({8 * K, 8 * K, 8 * K, 2 * K, 8 * K, 8 * K}),
       {0, 0, 0, 1, 0, 0}, {{0, 5}}},
      {"span past 8 MiB", chunks_of({3 * M, 3 * M, 3 * M}), {0, 0, 0}, {{0, 1}, {2, 2}}},
      {"one big chunk", chunks_of({20 * M}), {0}, {{0, 0}}},
  };
  for (const auto& c : cases) {
    auto got = idl::missing_ranges(c.chunks, c.have);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (auto r : got) pairs.emplace_back(r.first, r.last);
    EXPECT_EQ(pairs, c.want) << c.what;
  }
}

// The query and fragment are dropped before the last part of the URL is judged. A name without the
// lower-case .ova ending gives way to one built from the version core, which is the version
// without surrounding spaces and without anything from the plus sign on.
TEST(ImageNames, FileNamesAndVersionCores) {
  api::Asset a;
  a.version = "1.4.0+build.7";
  a.url = "https://h/x/image.ova?x=1#f";
  EXPECT_EQ(idl::image_file_name(a), "image.ova");
  a.url = "https://h/download?x=1";
  EXPECT_EQ(idl::image_file_name(a), "pexil-1.4.0.ova");
  a.url = "https://h/IMAGE.OVA";
  EXPECT_EQ(idl::image_file_name(a), "pexil-1.4.0.ova");
  EXPECT_EQ(idl::version_core(" 2.0 "), "2.0");
  EXPECT_EQ(idl::version_core("+x"), "");
  EXPECT_EQ(idl::version_core("2026.10.25+b3"), "2026.10.25");
  // Names that are empty, point to a directory, or hold a separator of either kind, a space or a
  // newline are refused. A plus sign is allowed.
  for (auto bad : {"", ".", "..", "a/b", "..\\x", "a b", "x\n"}) EXPECT_FALSE(idl::safe_file_name(bad)) << bad;
  EXPECT_TRUE(idl::safe_file_name("pexil-1.4.0+b7.ova"));
}

class DeltaTest : public ReleaseHostTest {
 public:
  // The two images are made once for the whole suite. Tests must damage or move only copies of
  // them, or the tests that follow would start from a broken image.
  static void SetUpTestSuite() {
    auto& h = ReleaseHost::get();
    v1 = h.make_image({"--grains", "48", "--version", "1.0.0"});
    v2 = h.make_image({"--grains", "48", "--version", "2.0.0", "--changed", "3", "--moved", "2"});
  }
  void SetUp() override {
    ReleaseHostTest::SetUp();
    seed = dir / "cache" / "seed";
    target = dir / "cache" / "pexil-2.0.0.ova";
    // One test searches the log ring for a warning, and an entry left by an earlier test would
    // satisfy it.
    pexil::log::ring().clear();
  }
  // A seed is the image and its chunk manifest side by side under these fixed names. Both are
  // copied, so a test may cut or overwrite them freely.
  void plant_seed(const MadeImage& m) {
    stdfs::create_directories(seed);
    stdfs::copy_file(m.ova, seed / "image.ova", stdfs::copy_options::overwrite_existing);
    stdfs::copy_file(m.chunks, seed / "image.chunks.json", stdfs::copy_options::overwrite_existing);
  }
  // The version is 2.0.0 whichever image is passed; the URL, digest and size come from the image.
  // Without the chunks reference the download has no manifest to compare a seed with.
  api::Asset asset(const MadeImage& m, bool with_chunks = true) {
    api::Asset a;
    a.version = "2.0.0";
    a.url = host().url(m.name);
    a.sha256 = m.sha256;
    a.size = m.size;
    if (with_chunks) a.chunks = api::ChunksRef{host().url(stdfs::path(m.chunks).filename().string()), m.chunks_sha256};
    return a;
  }
  pexil::Result<idl::ImageDownload> run(const api::Asset& a, pexil::Stop stop = {}) {
    return pexil::rt::block_on(idl::delta_download({}, a, target, seed, stop, delta_tuning()));
  }
  // Body bytes the host sent for the image file.
  std::uint64_t image_bytes(const MadeImage& m) {
    std::uint64_t n = 0;
    for (const auto& e : host().log())
      if (e["path"] == "/files/" + m.name) n += e["sent"].get<std::uint64_t>();
    return n;
  }
  // Bytes of the new image's chunks that the old one lacks, as ranges would fetch them.
  std::uint64_t changed_range_bytes() {
    auto m2 = idl::parse_chunk_manifest(*pexil::fs::read_file(v2.chunks));
    auto m1 = idl::parse_chunk_manifest(*pexil::fs::read_file(v1.chunks));
    // Chunks are matched by hash and not by position, so a chunk that merely sits elsewhere in the
    // old image counts as present.
    std::set<std::array<std::uint8_t, 32>> old;
    for (const auto& c : m1->chunks) old.insert(c.hash);
    std::vector<std::uint8_t> have;
    for (const auto& c : m2->chunks) have.push_back(old.count(c.hash) ? 1 : 0);
    std::uint64_t n = 0;
    // The length runs from the start of the first chunk to the end of the last, so present chunks
    // inside a joined range are counted too: they are fetched again with it.
    for (auto r : idl::missing_ranges(m2->chunks, have))
      n += m2->chunks[r.last].offset + m2->chunks[r.last].len - m2->chunks[r.first].offset;
    return n;
  }
  static inline MadeImage v1, v2;
  stdfs::path seed, target;
};

TEST_F(DeltaTest, FetchesOnlyWhatTheSeedLacks) {
  plant_seed(v1);
  auto r = run(asset(v2));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->delta);
  EXPECT_EQ(sha256_of(target), v2.sha256);
  ASSERT_TRUE(r->chunk_manifest);
  // The result carries the manifest's exact text, so its hash must equal the published one.
  EXPECT_EQ(pexil::crypto::sha256_hex(*r->chunk_manifest), v2.chunks_sha256);
  // Worked out from the two manifests, independently of the download's own count. That the host's
  // log gives the same sum shows that no range was sent twice and no part of the image was fetched
  // outside the ranges.
  const auto want = changed_range_bytes();
  EXPECT_EQ(r->stats.downloaded_bytes, want);
  EXPECT_EQ(image_bytes(v2), want);
  EXPECT_LT(want, v2.size / 4);
  EXPECT_FALSE(stdfs::exists(idl::companion(target, "dpart")));
}

// The seed is the very image asked for, so each chunk is found locally and the target is put
// together without a single byte of the image file from the host.
TEST_F(DeltaTest, EverythingInTheSeedCostsNoRequest) {
  plant_seed(v2);
  auto r = run(asset(v2));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->delta);
  EXPECT_EQ(r->stats.requests, 0u);
  EXPECT_EQ(image_bytes(v2), 0u);
  EXPECT_EQ(sha256_of(target), v2.sha256);
}

// The download must succeed in each case, with only the delta flag telling that the seed was of no
// use.
TEST_F(DeltaTest, FallsBackToTheFullDownload) {
  struct Case {
    const char* what;
    std::function<void(DeltaTest&)> setup;
    bool with_chunks;
    // The manifest text comes back even when the delta was not possible, as long as the asset
    // names one. Keeping the new image as a seed later takes that text.
    bool keeps_manifest;
  } cases[] = {
      {"no seed", [](DeltaTest&) {}, true, true},
      {"seed image one byte short",
       [](DeltaTest& t) {
         t.plant_seed(v1);
         stdfs::resize_file(t.seed / "image.ova", v1.size - 1);
       },
       true, true},
      {"seed manifest broken",
       [](DeltaTest& t) {
         t.plant_seed(v1);
         // Valid JSON with a known version but none of the other fields, so it is the manifest's
         // own checks that refuse it.
         ASSERT_TRUE(pexil::fs::write_atomic(t.seed / "image.chunks.json", "{\"v\":1}"));
       },
       true, true},
      {"no chunk manifest", [](DeltaTest& t) { t.plant_seed(v1); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host().clear();
    // Removes the target and any partial file of the case before. A finished target with the right
    // digest would need no request, and the byte count below would fail.
    stdfs::remove_all(dir / "cache");
    c.setup(*this);
    auto r = run(asset(v2, c.with_chunks));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(r->delta);
    EXPECT_EQ(r->chunk_manifest.has_value(), c.keeps_manifest);
    EXPECT_EQ(sha256_of(target), v2.sha256);
    // The whole file, and the probe's one byte of the full download.
    EXPECT_EQ(image_bytes(v2), v2.size + 1);
  }
}

TEST_F(DeltaTest, CorruptSeedChunksAreFetched) {
  // The damage leaves the seed's size and manifest as they were, so the seed is still taken and
  // only the hash of each chunk can show what is unusable.
  plant_seed(v1);
  // Damage the middle of the seed: those grains fail their hash and come from the host.
  {
    // Opening for both reading and writing keeps the content; output mode alone would truncate the
    // file. The block closes the stream, so the bytes are written out before the download reads
    // the seed.
    std::fstream f(seed / "image.ova", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(v1.size / 2));
    f.write("XXXXXXXXXXXXXXXX", 16);
  }
  auto r = run(asset(v2));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->delta);
  EXPECT_EQ(sha256_of(target), v2.sha256);
  // The damaged chunks come on top of those that differ between the versions, so more must be
  // fetched than for an intact seed.
  EXPECT_GT(r->stats.downloaded_bytes, changed_range_bytes());
}

TEST_F(DeltaTest, BadRangesFailTheDeltaRoadThenTheFullDownloadRuns) {
  plant_seed(v1);
  // Every ranged reply carries one byte too many at first: the delta road gives up.
  host().faults({{"extra_byte", 30}, {"file", v2.name}});
  auto r = run(asset(v2));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(r->delta);
  EXPECT_EQ(sha256_of(target), v2.sha256);
  // The result alone can't tell why the delta was given up, so the log must hold a warning that
  // starts with the fallback text and its cause. Searching from position 0 makes this a prefix
  // test, whatever follows in the message.
  bool warned = false;
  for (const auto& e : pexil::log::recent(pexil::log::kRingSize))
    warned = warned || e.msg.rfind("增量下载失败，改为整包下载：增量下载失败（已完成的块保留在 .dpart 里，可续传）: 数据比请求的多", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST_F(DeltaTest, CancelKeepsTheDpart) {
  plant_seed(v1);
  host().faults({{"throttle", 20000}});
  // Stop keeps a pointer to this flag, so the flag has to live until the download returns. The
  // first progress report raises it, and the throttle keeps the transfer from finishing before the
  // stop is noticed.
  std::atomic<bool> flag{false};
  auto a = asset(v2);
  auto r = pexil::rt::block_on(idl::delta_download(
      [&](std::uint64_t, std::uint64_t, bool) { flag = true; }, a, target, seed, pexil::Stop{&flag}, delta_tuning()));
  ASSERT_FALSE(r);
  // A cancel must come back as such: treated as a failed delta, it would start the full download
  // the user has just stopped.
  EXPECT_TRUE(pexil::is_cancelled(r.error()));
  EXPECT_TRUE(stdfs::exists(idl::companion(target, "dpart")));
  // The next call resumes: the seed's chunks and what was written count as present.
  host().clear();
  auto again = run(a);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(sha256_of(target), v2.sha256);
}

// Quitting during a delta download: the range workers end within the runtime's stop limit
// and what they wrote stays in the .dpart for the next start.
TEST_F(DeltaTest, QuitDuringTheRangesEndsWithinTheLimit) {
  plant_seed(v1);
  host().faults({{"throttle", 2000}});  // the changed ranges would take far longer than the limit
  // Shared by pointer, because the progress callback may still run on the runtime after a failed
  // assertion has left this function.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint64_t> first;
    bool ranges_flow = false;
  };
  auto seen = std::make_shared<Seen>();
  idl::ImageProgress progress = [seen](std::uint64_t done, std::uint64_t, bool delta) {
    // Reports of a full download don't count. The first delta report sets the baseline, and only a
    // count above it proves that bytes from the ranges have arrived, so the quit really meets
    // working range workers.
    if (!delta) return;
    std::lock_guard<std::mutex> l(seen->mu);
    if (!seen->first) seen->first = done;  // what the seed gave
    if (done <= *seen->first) return;
    seen->ranges_flow = true;
    seen->cv.notify_all();
  };
  pexil::rt::start();
  // The coroutine takes everything as by-value parameters, which live in its frame. Captures would
  // belong to the lambda object, which is gone at the end of this statement while the task still
  // runs.
  pexil::rt::spawn([](idl::ImageProgress p, api::Asset a, stdfs::path to, stdfs::path from) -> pexil::rt::Task<void> {
    (void)co_await idl::delta_download(std::move(p), std::move(a), std::move(to), std::move(from), {}, delta_tuning());
  }(progress, asset(v2), target, seed));
  {
    std::unique_lock<std::mutex> l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, std::chrono::seconds(60), [&] { return seen->ranges_flow; }));
  }
  const auto before = std::chrono::steady_clock::now();
  const bool ended = pexil::rt::stop(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - before;
  // Restarted before the assertion below: a failing assertion leaves the function at once, and
  // later tests would find no runtime.
  pexil::rt::start();  // a fresh runtime for the tests after this one
  ASSERT_TRUE(ended) << "the range workers outlived the quit's limit";
  EXPECT_LT(took, std::chrono::seconds(5));
  // No finished image may appear after a quit; only the .dpart holds what was written, and the run
  // below completes from it.
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_TRUE(stdfs::exists(idl::companion(target, "dpart")));
  host().clear();
  auto again = run(asset(v2));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(sha256_of(target), v2.sha256);
}

// The range workers of a quit can end while the task watching them still runs its step (a
// busy computer): it then finds them ended with "stopped" errors of their own. Held in its
// progress report until the quit's workers are gone, it must still end as stopped, keeping
// the .dpart, not as a failed delta that is thrown away for a full download.
TEST_F(DeltaTest, AQuitWhoseWorkersEndBeforeItsWatcherKeepsTheDpart) {
  plant_seed(v1);
  host().faults({{"throttle", 2000}});
  // The test and the watcher take turns through two flags: held tells the test that the watcher is
  // blocked in its progress report, and go lets it continue. The result stays empty until the
  // download has returned.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint64_t> first;
    bool held = false, go = false;
    std::optional<pexil::Result<idl::ImageDownload>> result;
  };
  auto seen = std::make_shared<Seen>();
  idl::ImageProgress progress = [seen](std::uint64_t done, std::uint64_t, bool delta) {
    if (!delta) return;
    std::unique_lock<std::mutex> l(seen->mu);
    if (!seen->first) seen->first = done;
    // Holds once only, at the first report with bytes from the ranges. Later reports pass straight
    // through, so the watcher can finish after its release.
    if (done <= *seen->first || seen->held) return;
    seen->held = true;  // once the ranges flow: the watcher is in its step
    seen->cv.notify_all();
    // Waiting gives up the mutex; otherwise the test could neither see held nor set go.
    seen->cv.wait(l, [&] { return seen->go; });
  };
  pexil::rt::start();
  pexil::rt::spawn([](std::shared_ptr<Seen> seen, idl::ImageProgress p, api::Asset a, stdfs::path to,
                      stdfs::path from) -> pexil::rt::Task<void> {
    auto r = co_await idl::delta_download(std::move(p), std::move(a), std::move(to), std::move(from), {},
                                          delta_tuning());
    // Stored under the lock and announced, so the test can wait for the outcome with a time limit
    // instead of hanging if the download goes on.
    std::lock_guard<std::mutex> l(seen->mu);
    seen->result = std::move(r);
    seen->cv.notify_all();
  }(seen, progress, asset(v2), target, seed));
  auto release = [&] {
    std::lock_guard<std::mutex> l(seen->mu);
    seen->go = true;
    seen->cv.notify_all();
  };
  {
    std::unique_lock<std::mutex> l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, std::chrono::seconds(60), [&] { return seen->held; }));
  }
  bool ended = false;
  // The stop needs a thread of its own: it waits for the runtime's work to end while the watcher
  // is still held, and this thread has to do the releasing.
  std::thread quit([&ended] { ended = pexil::rt::stop(std::chrono::seconds(10)); });
  // This wait before the release makes the order under test: the workers are gone first, and only
  // then does the watcher go on and find their errors.
  const bool workers_gone = pexil::rt::wait_jobs(std::chrono::seconds(5));
  // Released even if the workers did not end in time, so the watcher isn't left blocked and the
  // quit can be joined.
  release();
  bool told = false;
  {
    std::unique_lock<std::mutex> l(seen->mu);
    told = seen->cv.wait_for(l, std::chrono::seconds(10), [&] { return seen->result.has_value(); });
  }
  // The join comes before any assertion that can leave the function, as destroying a thread still
  // joinable ends the whole process. It also makes reading ended below free of a race.
  quit.join();
  pexil::rt::start();  // a fresh runtime for the tests after this one
  ASSERT_TRUE(workers_gone) << "the range workers outlived the quit's limit";
  EXPECT_TRUE(ended);
  EXPECT_TRUE(stdfs::exists(idl::companion(target, "dpart"))) << "what the ranges wrote was thrown away";
  EXPECT_FALSE(stdfs::exists(target));
  // Checked before the result is looked into, which is empty if the download never returned.
  ASSERT_TRUE(told) << "the download went on past the quit (to a full download) instead of ending";
  ASSERT_FALSE(*seen->result);
  EXPECT_TRUE(pexil::is_cancelled(seen->result->error())) << seen->result->error().chain();
  host().clear();
  auto again = run(asset(v2));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(sha256_of(target), v2.sha256);
}

TEST_F(DeltaTest, SeedKeepingAndReading) {
  const auto img = dir / "cache" / "img.ova";
  stdfs::create_directories(img.parent_path());
  stdfs::copy_file(v1.ova, img);
  // One byte less than the manifest's size is enough for a refusal, and a refused image must stay
  // where it is.
  stdfs::resize_file(img, v1.size - 1);
  auto r = idl::keep_as_seed(seed, img, *pexil::fs::read_file(v1.chunks));  // another size: refused
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "OVA 大小和分块清单不一致，不留作种子");
  EXPECT_TRUE(stdfs::exists(img));
  stdfs::copy_file(v1.ova, img, stdfs::copy_options::overwrite_existing);
  ASSERT_TRUE(idl::keep_as_seed(seed, img, *pexil::fs::read_file(v1.chunks)));
  // An accepted image is moved into the seed directory and no longer exists under its old path.
  EXPECT_FALSE(stdfs::exists(img));
  auto s = idl::read_seed(seed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest.sha256, v1.sha256);
  EXPECT_EQ(idl::seed_size(seed), v1.size);
  // The manifest alone is no seed: with the image gone, reading must fail although the manifest
  // file is still there.
  stdfs::remove(seed / "image.ova");
  EXPECT_FALSE(idl::read_seed(seed));
}

}  // namespace
