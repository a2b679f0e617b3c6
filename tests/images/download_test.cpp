// The resumable downloader against the image host: modes, faults, resume, cancel.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/post.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <random>
#include <set>
#include <string>

#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/images/images.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/images/download.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "release_host.hpp"
#include "support/fake_handle.hpp"

namespace images = pexil::images;
namespace stdfs = std::filesystem;
using pexil::test::ReleaseHostTest;
using pexil::test::ReleaseHost;
using pexil::test::sha256_of;

namespace {

constexpr std::uint64_t kPiece = 64 * 1024;
constexpr std::uint64_t kBig = 16 * kPiece + 123;  // 17 pieces, the last of 123 bytes
constexpr std::uint64_t kSmall = 100 * 1024;

images::DownloadTuning scaled() {
  images::DownloadTuning t;
  t.ca_file = pexil::test::ReleaseHost::get().ca_file();
  t.threshold = 256 * 1024;
  t.piece = kPiece;
  t.pause = std::chrono::milliseconds(20);
  t.stall = std::chrono::seconds(1);
  t.period = std::chrono::milliseconds(20);
  return t;
}

// Bytes between the host on `port` and its clients (IPv4 and IPv6 loopback): sent and not yet
// taken by the client's socket, or taken and not yet read.
std::uint64_t bytes_in_sockets(std::uint16_t port) {
  std::uint64_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues;
      if (!(in >> slot >> local >> remote >> state >> queues) || state == "0A") continue;  // listening
      const auto port_of = [](const std::string& a) { return std::stoul(a.substr(a.rfind(':') + 1), nullptr, 16); };
      const auto colon = queues.find(':');
      if (port_of(local) == port) n += std::stoull(queues.substr(0, colon), nullptr, 16);  // the host's, unsent
      else if (port_of(remote) == port) n += std::stoull(queues.substr(colon + 1), nullptr, 16);  // unread
    }
  }
  return n;
}

class DownloadTest : public ReleaseHostTest {
 protected:
  // Whether the piece map lists a finished piece (it also notes where unfinished ones are).
  bool finished_in_map() {
    auto text = pexil::fs::read_file(pmap());
    return text && !images::read_piece_map(*text, 17).empty();
  }
  static void SetUpTestSuite() {
    auto& h = ReleaseHost::get();
    big_sha = h.put_random("big.bin", kBig, 1);
    small_sha = h.put_random("small.bin", kSmall, 2);
    other_sha = h.put_random("big-v2.bin", kBig, 3);
  }
  void SetUp() override {
    ReleaseHostTest::SetUp();
    target = dir / "out" / "image.ova";
  }
  pexil::Status run(const std::string& url, const std::string& sha, pexil::Stop stop = {},
                    images::Progress progress = {}, images::DownloadTuning t = scaled()) {
    return pexil::rt::block_on(images::download_resumable(url, target, sha, std::move(progress), stop, t));
  }
  stdfs::path part() const { return images::companion(target, "part"); }
  stdfs::path pmap() const { return images::companion(target, "pmap"); }
  // Offsets at which the host served ranged bodies of a file.
  std::set<std::uint64_t> served_starts(const std::string& name) {
    std::set<std::uint64_t> out;
    for (const auto& e : host().log()) {
      if (e["path"] != "/files/" + name || e["status"] != 206 || e["range"].is_null()) continue;
      auto r = e["range"].get<std::string>();
      if (r == "bytes=0-0") continue;
      out.insert(std::stoull(r.substr(6)));
    }
    return out;
  }
  // Body bytes the host sent of a file.
  std::uint64_t sent_of(const std::string& name) {
    std::uint64_t n = 0;
    for (const auto& e : host().log())
      if (e["path"] == "/files/" + name) n += e["sent"].get<std::uint64_t>();
    return n;
  }
  int count_status(int status) {
    int n = 0;
    for (const auto& e : host().log()) n += e["status"] == status;
    return n;
  }

  static inline std::string big_sha, small_sha, other_sha;
  stdfs::path target;
};

TEST_F(DownloadTest, DownloadsWholeThroughEveryFault) {
  struct Case {
    const char* what;
    const char* file;
    bool tls;
    pexil::json::Value faults;
    int status_seen;  // a status the host must have answered (0: none asked)
  } cases[] = {
      {"pieces over https", "big.bin", true, pexil::json::Value::object(), 206},
      {"pieces over http", "big.bin", false, pexil::json::Value::object(), 206},
      {"one stream", "small.bin", true, pexil::json::Value::object(), 200},
      {"no Content-Length, pieces", "big.bin", true, {{"no_length", true}}, 206},
      {"no Content-Length, one stream", "small.bin", true, {{"no_length", true}}, 200},
      {"503 three times, pieces", "big.bin", true, {{"fail_first", 3}}, 503},
      {"503 three times, one stream", "small.bin", true, {{"fail_first", 3}}, 503},
      {"stall once", "big.bin", true, {{"stall_after", 10000}, {"stall_times", 1}}, 206},
      {"stall once, one stream", "small.bin", true, {{"stall_after", 10000}, {"stall_times", 1}}, 206},
      {"cut twice", "big.bin", true, {{"cut_after", 20000}, {"cut_times", 2}}, 206},
      {"cut twice, one stream", "small.bin", false, {{"cut_after", 20000}, {"cut_times", 2}}, 206},
      {"one byte too many", "big.bin", true, {{"extra_byte", 2}}, 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host().clear();
    stdfs::remove_all(dir / "out");
    if (!c.faults.empty()) host().faults(c.faults);
    const std::string sha = std::string(c.file) == "big.bin" ? big_sha : small_sha;
    std::uint64_t last_done = 0, last_total = 0;
    auto r = run(host().url(c.file, c.tls), sha, {}, [&](std::uint64_t d, std::uint64_t t) {
      last_done = d;
      last_total = t;
    });
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(sha256_of(target), sha);
    EXPECT_FALSE(stdfs::exists(part()));
    EXPECT_FALSE(stdfs::exists(pmap()));
    EXPECT_GE(count_status(c.status_seen), 1);
    EXPECT_EQ(last_done, stdfs::file_size(target));
    if (c.faults.contains("fail_first")) {
      EXPECT_EQ(count_status(503), 3);
    }
    if (c.faults.empty() && std::string(c.file) == "big.bin") {
      // Each worker keeps its connection for all its pieces (17 here); the first request may
      // have one of its own.
      std::set<std::string> conns;
      for (const auto& e : host().log()) conns.insert(e["conn"].get<std::string>());
      EXPECT_LE(conns.size(), scaled().workers + 1u);
    }
    (void)last_total;
  }
}

TEST_F(DownloadTest, RedirectsAndTheAnnouncedSize) {
  auto moved = [&](const std::string& to, const std::string& name, bool tls) {
    auto base = host().url("", tls);
    return base.substr(0, base.size() - std::string("/files/").size()) + "/moved/" + to + "/" + name;
  };
  struct Case {
    const char* what;
    std::string url, sha;
    std::uint64_t size;  // published length, 0: unknown
    std::string error;   // empty: downloads
  } cases[] = {
      {"http to https, pieces", moved("https", "big.bin", false), big_sha, kBig, ""},
      {"https to https, one stream", moved("https", "small.bin", true), small_sha, kSmall, ""},
      {"https never down to http", moved("http", "big.bin", true), big_sha, kBig, "?"},
      {"pieces: longer than published", host().url("big.bin"), big_sha, kBig - 1,
       images::size_mismatch_text(kBig, kBig - 1)},
      {"one stream: shorter than published", host().url("small.bin"), small_sha, kSmall + 1,
       images::size_mismatch_text(kSmall, kSmall + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dir / "out");
    auto r = pexil::rt::block_on(images::download_resumable(c.url, target, c.sha, {}, {}, scaled(), c.size));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(sha256_of(target), c.sha);
    } else {
      ASSERT_FALSE(r);
      if (c.error != "?") {
        EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
      }
      EXPECT_FALSE(stdfs::exists(target));
    }
  }
}

TEST_F(DownloadTest, WorkersHoldNoBlockingPoolThread) {
  host().faults({{"throttle", 30000}});
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false, moving = false;
  std::atomic<bool> stop{false};
  pexil::Status r;
  std::thread dl([&] {
    r = run(host().url("big.bin"), big_sha, pexil::Stop{&stop}, [&](std::uint64_t d, std::uint64_t) {
      std::lock_guard l(mu);
      moving = moving || d > 0;
      cv.notify_all();
    });
    std::lock_guard l(mu);
    moving = true;  // ended early: the checks below say how
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return moving; });
  }
  // While six pieces are on the way, every thread of the pool still takes a job at once.
  constexpr int kPool = 8;
  for (int k = 0; k < kPool; ++k)
    asio::post(pexil::rt::blocking_pool(), [&] {
      std::unique_lock l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  bool all = false;
  {
    std::unique_lock l(mu);
    all = cv.wait_for(l, std::chrono::seconds(60), [&] { return started == kPool; });
    release = true;
    cv.notify_all();
  }
  stop = true;
  dl.join();
  EXPECT_TRUE(all) << started << " of " << kPool << " pool threads free during the download";
  EXPECT_TRUE(pexil::is_cancelled(r.error()));
}

TEST_F(DownloadTest, ExistingTargetCostsNoRequest) {
  stdfs::create_directories(target.parent_path());
  stdfs::copy_file(host().root() / "files" / "big.bin", target);
  int calls = 0;
  ASSERT_TRUE(run(host().url("big.bin"), pexil::text::to_upper_ascii(big_sha), {}, [&](auto, auto) { ++calls; }));
  EXPECT_TRUE(host().log().empty());
  EXPECT_EQ(calls, 0);
  // Another file under the name is replaced, by the final rename only.
  ASSERT_TRUE(pexil::fs::write_atomic(target, "old"));
  ASSERT_TRUE(run(host().url("big.bin"), big_sha));
  EXPECT_EQ(sha256_of(target), big_sha);
}

TEST_F(DownloadTest, FileChangedBetweenRequestsIsNeverMixed) {
  host().faults({{"change_after", 4}, {"change_to", "big-v2.bin"}, {"file", "big.bin"}});
  auto r = run(host().url("big.bin"), big_sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), images::kDigestMismatch);
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_FALSE(stdfs::exists(part()));
  EXPECT_FALSE(stdfs::exists(pmap()));
}

TEST_F(DownloadTest, CancelKeepsPiecesAndTheNextCallFetchesOnlyTheRest) {
  host().faults({{"throttle", 60000}});
  std::atomic<bool> flag{false};
  auto r = run(host().url("big.bin"), big_sha, pexil::Stop{&flag}, [&](std::uint64_t d, std::uint64_t) {
    if (d > 0 && finished_in_map()) flag = true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(pexil::is_cancelled(r.error()));
  EXPECT_EQ(r.error().wire(), "CANCELLED|下载已停止");
  ASSERT_TRUE(stdfs::exists(part()));
  ASSERT_TRUE(stdfs::exists(pmap()));
  const auto done = images::read_piece_map(*pexil::fs::read_file(pmap()), 17);
  ASSERT_FALSE(done.empty());

  host().clear();
  std::uint64_t first_report = UINT64_MAX;
  ASSERT_TRUE(run(host().url("big.bin"), big_sha, {}, [&](std::uint64_t d, std::uint64_t) {
    if (first_report == UINT64_MAX) first_report = d;
  }));
  EXPECT_EQ(sha256_of(target), big_sha);
  for (auto start : served_starts("big.bin")) EXPECT_FALSE(done.count(start / kPiece)) << "piece " << start / kPiece;
  EXPECT_GE(first_report, done.size() * kPiece - kPiece);  // resumed count, the short last piece aside
}

// Quitting the client during a download: the workers wait on sockets on threads of their
// own, and the runtime's stop must end them within its limit, the finished pieces kept.
TEST_F(DownloadTest, QuitDuringADownloadEndsWithinTheLimitAndKeepsThePieces) {
  // A file of its own: requests of the stopped download may reach the host after the test.
  const std::string quit_sha = host().put_random("quit.bin", kBig, 5);
  // Small pieces at 10 KB/s per connection: the first piece is in after a second or two,
  // the rest would take far longer than the quit's limit.
  auto t = scaled();
  t.piece = 16 * 1024;
  const std::uint64_t pieces = (kBig + t.piece - 1) / t.piece;
  host().faults({{"throttle", 10000}});
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool piece_done = false;
  };
  auto seen = std::make_shared<Seen>();
  images::Progress progress = [seen, map = pmap(), pieces](std::uint64_t, std::uint64_t) {
    auto text = pexil::fs::read_file(map);
    if (!text || images::read_piece_map(*text, pieces).empty()) return;
    std::lock_guard<std::mutex> l(seen->mu);
    seen->piece_done = true;
    seen->cv.notify_all();
  };
  pexil::rt::start();
  pexil::rt::spawn([](std::string url, stdfs::path to, std::string sha, images::Progress p,
                      images::DownloadTuning tuning) -> pexil::rt::Task<void> {
    (void)co_await images::download_resumable(std::move(url), std::move(to), std::move(sha), std::move(p), {}, tuning);
  }(host().url("quit.bin"), target, quit_sha, progress, t));
  {
    std::unique_lock<std::mutex> l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, std::chrono::seconds(60), [&] { return seen->piece_done; }));
  }
  const auto before = std::chrono::steady_clock::now();
  const bool ended = pexil::rt::stop(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - before;
  pexil::rt::start();  // a fresh runtime for the tests after this one
  ASSERT_TRUE(ended) << "the download's threads outlived the quit's limit";
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_LT(sent_of("quit.bin"), kBig) << "the download ran to its end instead of stopping";
  EXPECT_FALSE(stdfs::exists(target));
  const auto done = images::read_piece_map(*pexil::fs::read_file(pmap()), pieces);
  ASSERT_FALSE(done.empty());

  // The next start goes on from the pieces kept.
  host().clear();
  ASSERT_TRUE(pexil::rt::block_on(images::download_resumable(host().url("quit.bin"), target, quit_sha, {}, {}, t)));
  EXPECT_EQ(sha256_of(target), quit_sha);
  for (auto start : served_starts("quit.bin")) EXPECT_FALSE(done.count(start / t.piece)) << "piece " << start / t.piece;
}

TEST_F(DownloadTest, KilledAtRandomPointsResumesWithoutRefetching) {
  // A file of its own, which no earlier test's late request can touch.
  const std::string sha = host().put_random("killed.bin", kBig, 6);
  const auto base = host().url("killed.bin");
  const auto host_port = static_cast<std::uint16_t>(std::stoul(base.substr(base.rfind(':') + 1)));
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t at = std::uniform_int_distribution<std::uint64_t>(kPiece, kBig - 2 * kPiece)(rng);
    SCOPED_TRACE("killed after " + std::to_string(at) + " bytes");
    host().clear();
    stdfs::remove_all(dir / "out");
    host().faults({{"throttle", 150000}});
    pexil::proc::Spec s;
    s.program = PEXIL_FETCH_TOOL;
    s.args = {host().url("killed.bin"), target.string(), sha, host().ca_file()};
    auto child = pexil::proc::Child::start(s, {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(host().wait_sent(at));
    // Held first, so that what it has read stays as it is: the bytes still in the sockets are
    // lost at the kill by any client, and a busy computer leaves many there. Counted with the
    // host's total at one moment (the host's count unchanged around the look).
    ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
    std::uint64_t sent = 0, waiting = 0;
    do {
      sent = sent_of("killed.bin");
      waiting = bytes_in_sockets(host_port);
    } while (sent != sent_of("killed.bin"));
    child->kill_tree();
    (void)child->wait();
    std::set<std::uint64_t> done;
    if (auto text = pexil::fs::read_file(pmap())) done = images::read_piece_map(*text, 17);
    // (The sockets hold the TLS records and headers as well: a few hundred bytes in the
    // client's favour.)
    const auto first_read = static_cast<std::int64_t>(sent) - static_cast<std::int64_t>(waiting);
    host().clear();
    ASSERT_TRUE(run(host().url("killed.bin"), sha));
    EXPECT_EQ(sha256_of(target), sha);
    for (auto start : served_starts("killed.bin")) EXPECT_FALSE(done.count(start / kPiece)) << "piece " << start / kPiece;
    // On a link this slow every read goes to disk and to the map at once: of what it has read,
    // each of the six workers loses at most the one 16 KiB block caught between the read and
    // its write, with room for one more. Holding writes back even until the next read, or a
    // map at 256 KiB marks, would lose about one block more per worker.
    const std::int64_t refetched =
        first_read + static_cast<std::int64_t>(sent_of("killed.bin")) - static_cast<std::int64_t>(kBig);
    EXPECT_LE(refetched, 7 * 16 * 1024);
  }
}

// Bytes that came before the link went quiet are on disk and in the map while it stays
// quiet, whether they came after a pause or back to back with others: a kill then loses
// nothing. Every piece request stalls after 40000 bytes (two 16 KiB blocks close together and
// a rest); the map must show all six workers' bytes while the six stalls still last.
TEST_F(DownloadTest, BytesBeforeAPauseReachTheMapWithoutWaitingForMore) {
  constexpr std::uint64_t kBefore = 40000;
  // A file of its own, which no earlier test's late request can take a stall of.
  const std::string sha = host().put_random("pause.bin", kBig, 4);
  auto t = scaled();
  t.stall = std::chrono::seconds(60);  // longer than the host's stall: only the map ends it
  host().faults({{"stall_after", kBefore}, {"stall_times", 7}, {"stall_seconds", 20}, {"throttle", 50'000'000},
                 {"file", "pause.bin"}});
  bool released = false;
  ASSERT_TRUE(run(host().url("pause.bin"), sha, {}, [&](std::uint64_t, std::uint64_t) {
    if (released) return;
    auto text = pexil::fs::read_file(pmap());
    if (!text) return;
    int at_stall = 0;
    for (auto [idx, bytes] : images::read_piece_progress(*text, kBig, kPiece)) at_stall += bytes == kBefore;
    if (at_stall < 6) return;
    int stalled = 0;
    for (const auto& e : host().log()) stalled += e["path"] == "/files/pause.bin" && e["stalled"] == true;
    if (stalled < 6) return;  // read after the map: a stall that lasts now lasted then
    released = true;
    host().release_stalls();
  }, t));
  EXPECT_TRUE(released) << "the bytes before the stalls reached the map only once the stalls ended";
  EXPECT_EQ(sha256_of(target), sha);
}

TEST_F(DownloadTest, PassingProbeFailureKeepsFinishedPieces) {
  // A full-length part with a map: a 503 and a 416 to the probes must not cost the pieces.
  host().faults({{"throttle", 60000}});
  std::atomic<bool> flag{false};
  (void)run(host().url("big.bin"), big_sha, pexil::Stop{&flag}, [&](std::uint64_t d, std::uint64_t) {
    if (d > 0 && finished_in_map()) flag = true;
  });
  const auto done = images::read_piece_map(*pexil::fs::read_file(pmap()), 17);
  ASSERT_FALSE(done.empty());
  host().clear();
  host().faults({{"fail_first", 2}, {"fail_status", 416}});
  ASSERT_TRUE(run(host().url("big.bin"), big_sha));
  for (auto start : served_starts("big.bin")) EXPECT_FALSE(done.count(start / kPiece));
}

TEST_F(DownloadTest, StreamResumeOfACompletePartNeedsNoByte) {
  stdfs::create_directories(target.parent_path());
  stdfs::copy_file(host().root() / "files" / "small.bin", part());
  ASSERT_TRUE(run(host().url("small.bin"), small_sha));
  EXPECT_EQ(sha256_of(target), small_sha);
}

TEST_F(DownloadTest, VirtualBoxInstallerGoesThroughTheDownloader) {
  // The subsystem's object as the VirtualBox installer gets it, trusting the image host.
  auto settings = pexil::api::build_settings();
  settings.ca_file = host().ca_file();
  pexil::app::Store store(dir / "state.json");
  pexil::api::Service api(store, settings);
  pexil::update::SignatureCheck releases(api);
  pexil::virtualbox::Hypervisor vbox;
  images::Images svc(store, api, vbox, releases);
  std::uint64_t last = 0;
  auto r = pexil::rt::block_on(svc.download(host().url("small.bin"), target, small_sha,
                                            [&](std::uint64_t d, std::uint64_t) { last = d; }, pexil::Stop{}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(sha256_of(target), small_sha);
  EXPECT_EQ(last, kSmall);
}

TEST(PieceMap, LinesThatCount) {
  auto got = images::read_piece_map(" 1 \n+2\n3\r\n\nx\n-4\n9\n17\n2\n", 10);
  EXPECT_EQ(got, (std::set<std::uint64_t>{1, 2, 3, 9}));
}

TEST(ContentRange, Totals) {
  EXPECT_EQ(images::content_range_total("bytes 0-0/33554432"), 33554432u);
  EXPECT_EQ(images::content_range_total("bytes 0-0/+12"), 12u);
  EXPECT_EQ(images::content_range_total("bytes 0-0/*"), 0u);
  EXPECT_EQ(images::content_range_total("bytes 0-0/ 12"), 0u);
  EXPECT_EQ(images::content_range_total("bytes 0-0/1\x80"), 0u);
  EXPECT_EQ(images::content_range_total(""), 0u);
}

TEST(ImageProgress, EventAndCountersNeverPast100) {
  pexil::test::FakeHandle app;
  pexil::app::AppState state;
  const pexil::cmd::Progress progress(&app, &state);
  pexil::app::Store store(stdfs::temp_directory_path() / "pexil-never-written" / "state.json");
  pexil::api::Service api(store, pexil::api::build_settings());
  pexil::update::SignatureCheck releases(api);
  pexil::virtualbox::Hypervisor vbox;
  images::Images images(store, api, vbox, releases);
  images.report_image_progress(progress, 3u << 20, 2u << 20, true);
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "progress");
  EXPECT_EQ(ev[0].payload["step"], "image");
  EXPECT_EQ(ev[0].payload["pct"].get<double>(), 100.0);
  EXPECT_EQ(ev[0].payload["msg"], "已下载 3 / 2 MB");
  EXPECT_EQ(ev[0].payload["done"], 3u << 20);
  EXPECT_EQ(ev[0].payload["delta"], true);
  EXPECT_EQ(state.current_step.copy(), "image");
  EXPECT_EQ(images.image_bytes().total, 2u << 20);
  images.report_image_progress(progress, 5, 0, false);
  EXPECT_EQ(app.events().back().payload["pct"].get<double>(), 0.0);
}

}  // namespace
