// Image preparation end to end: the manifest from sim/service, the image from sim/release,
// the import into the simulated VirtualBox; the placed file; the image status.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api_fixture.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/release.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/images/delta.hpp"
#include "pexil/images/images.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/update/autoupdate.hpp"
#include "release_host.hpp"
#include "support/vbox_sim.hpp"
#include "sim_service.hpp"
#include "support/fake_handle.hpp"
#include "support/log_match.hpp"

namespace api = pexil::api;
namespace idl = pexil::images;
namespace cmds = pexil::images;
namespace stdfs = std::filesystem;
using pexil::json::Value;
using pexil::test::MadeImage;
using pexil::test::LogText;
using pexil::test::logged;
using pexil::test::ReleaseHost;
using pexil::test::SimService;

namespace {

// Each test gets cleared services, a logged-in session and a new Images object, while the two made
// images are shared by the suite. Tests publish an entry, run prepare() and then look at the saved
// state, the log, the VirtualBox calls and what the release host sent.
class PrepareTest : public pexil::test::SimTest {
 protected:
  static void SetUpTestSuite() {
    auto& h = ReleaseHost::get();
    v1 = h.make_image({"--grains", "40", "--version", "1.0.0"});
    // The delta test relies on v2 sharing most of its content with v1, hence the small --changed
    // value against 40 grains.
    v2 = h.make_image({"--grains", "40", "--version", "2.0.0", "--changed", "2"});
    svc().add_instance("a");
  }
  void SetUp() override {
    SimTest::SetUp();
    svc().reset();
    host().clear();
    base = svc().base("a");
    auto s = api::build_settings();
    s.ca_file = svc().ca_file();
    s.builtin_bases = {};
    // The key that belongs to sign_release, so entries signed by the tests pass the real signature
    // check.
    s.trusted_keys = {pexil::test::test_public_key()};
    images_.reset();
    use_settings(s);
    // Comes after use_settings, so that the subsystem and its signature check are made over the
    // api and store with these settings in place.
    build();
    session = *api().session_client(base);
    auto tokens = svc().tokens();
    api::Tokens t;
    t.access_token = tokens["access_token"].get<std::string>();
    t.refresh_token = tokens["refresh_token"].get<std::string>();
    *session->tokens.try_lock().value() = t;
    pexil::log::ring().clear();
    // With this machine the import test expects the template to get 4 processors and 4096 MB. The
    // free space is enough to pass the disk check; the refusal test sets it to 0.
    sys.ram_gb = 16;
    sys.cores = 8;
    sys.free_gb = 100;
  }
  void TearDown() override {
    // Faults are dropped here as well as in SetUp, because the host is shared and a throttle left
    // on would slow whatever runs next.
    host().clear();
    session.reset();
    images_.reset();
    SimTest::TearDown();
  }
  // The subsystem afresh (an empty manifest cache) with the real release-signature check.
  void build() {
    // The old object was made with *releases_, so it has to go before the next line replaces that
    // checker.
    images_.reset();
    releases_ = std::make_unique<pexil::update::SignatureCheck>(api());
    images_ = std::make_unique<pexil::images::Images>(store(), api(), vbox_, *releases_);
  }
  static SimService& svc() { return SimService::get(); }
  static ReleaseHost& host() { return ReleaseHost::get(); }
  // The entry as the service publishes it, signed with the test key.
  Value image_entry(const MadeImage& m, const std::string& version, const std::string& arch = "x86_64") {
    Value a = {{"version", version},
               {"url", host().url(m.name)},
               {"sha256", m.sha256},
               {"size", m.size},
               {"arch", arch},
               {"chunks", {{"url", host().url(stdfs::path(m.chunks).filename().string())}, {"sha256", m.chunks_sha256}}}};
    // The signature from make_image covers the version and processor the image was made with, so
    // any other pair is signed anew. v1 published as "3.0.0" thus still carries a valid signature,
    // and a refusal of such an entry has another cause than the signature.
    a["signature"] = version == m.version && arch == "x86_64" ? m.signature : pexil::test::sign_release("image", a);
    return a;
  }
  void publish(const Value& image) { svc().patch({{"manifest", {{"image", image}}}}); }
  // Runs one preparation and blocks until it ends, so a test that wants to interfere calls it from
  // a second thread and passes its own flags. Without them the fixture's flags are used, which
  // stay false.
  pexil::Status prepare(pexil::app::State& st, std::atomic<bool>* cancel = nullptr, std::atomic<bool>* local = nullptr) {
    cmds::PrepareFlags f;
    f.cancel = cancel ? cancel : &cancel_;
    f.use_local = local ? local : &local_;
    f.tuning.pause = std::chrono::milliseconds(20);
    f.tuning.stall = std::chrono::seconds(1);
    f.tuning.period = std::chrono::milliseconds(20);
    return pexil::rt::block_on(images_->prepare_vm_image(pexil::cmd::Progress(&app, &app_state), session, sys, st, f));
  }
  // Adds up what the host sent of the image file since its log was last cleared, over however many
  // requests the download was split into. The chunk list has another path and is not counted.
  std::uint64_t image_bytes(const MadeImage& m) {
    std::uint64_t n = 0;
    for (const auto& e : host().log())
      if (e["path"] == "/files/" + m.name) n += e["sent"].get<std::uint64_t>();
    return n;
  }

  static inline MadeImage v1, v2;
  std::string base;
  api::SessionPtr session;
  pexil::test::FakeHandle app;
  pexil::app::AppState app_state;
  pexil::virtualbox::precheck::SysInfo sys;
  std::unique_ptr<pexil::update::SignatureCheck> releases_;
  pexil::virtualbox::Hypervisor vbox_;
  std::unique_ptr<pexil::images::Images> images_;
  std::atomic<bool> cancel_{false}, local_{false};
};

// Three runs in a row on one state: a full download and import, a run with nothing to do, and an
// update fed from the seed the first run left.
TEST_F(PrepareTest, ImportsTheTemplateKeepsTheSeedThenUpdatesByDelta) {
  // Another writer's change to state.json during the run survives it.
  pexil::app::State other;
  other.vms.push_back(entry("vm-1", "one", "PEXIL-one"));
  save(other);
  publish(image_entry(v1, "1.0.0"));
  pexil::app::State st;
  auto r = prepare(st);
  ASSERT_TRUE(r) << r.error().chain();
  auto vbox = pexil::test::sim_store();
  ASSERT_NE(pexil::test::sim_machine(vbox, "PEXIL-Template"), nullptr);
  auto imports = pexil::test::vbox_calls();
  bool saw_import = false;
  for (const auto& c : imports)
    if (!c.empty() && c[0] == "import") {
      saw_import = true;
      // The arguments are checked by position: the machine name at 5, the processors at 7 and the
      // memory in MB at 9.
      EXPECT_EQ(c[2], "--vsys");
      EXPECT_EQ(c[5], "PEXIL-Template");
      EXPECT_EQ(c[7], "4");
      EXPECT_EQ(c[9], "4096");
      EXPECT_EQ(c[10], "--basefolder");
    }
  EXPECT_TRUE(saw_import);
  EXPECT_EQ(pexil::test::log_lines("INFO", "release"), std::vector<std::string>{"image 1.0.0 发布签名有效"});
  auto saved = store().state();
  EXPECT_TRUE(saved.template_ready);
  EXPECT_EQ(saved.image_version, "1.0.0");
  EXPECT_EQ(saved.image_sha256, v1.sha256);
  // st started empty, so writing it out whole would have lost vm-1; the run has to merge its own
  // fields into the saved state.
  EXPECT_EQ(saved.vms.size(), 1u);
  EXPECT_TRUE(st.template_ready);
  EXPECT_TRUE(stdfs::exists(idl::seed_dir() / "image.ova"));
  // The downloaded file has left the cache: its content now lives on as the seed checked above.
  EXPECT_FALSE(stdfs::exists(data / "cache" / "pexil-1.0.0.ova"));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "image", .text = "已把这版镜像留作下次增量更新的种子", .match = LogText::start}));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "image", .text = "模板已就绪，系统版本 1.0.0", .match = LogText::start}));

  // Current: no download, no import.
  host().clear();
  pexil::test::clear_calls();
  ASSERT_TRUE(prepare(st));
  // The host's log is empty, so not even the chunk list was asked for.
  EXPECT_TRUE(host().log().empty());
  EXPECT_EQ(pexil::test::count_calls({"import"}), 0u);

  // A new release comes by delta from the kept seed.
  publish(image_entry(v2, "2.0.0"));
  // The new release is seen at once, without build() emptying the manifest cache first.
  ASSERT_TRUE(prepare(st));
  // A full download would send at least v2.size bytes. Staying under a third of that shows that
  // most of the file came from the seed.
  EXPECT_LT(image_bytes(v2), v2.size / 3);
  EXPECT_EQ(store().state().image_version, "2.0.0");
  EXPECT_EQ(idl::read_seed(idl::seed_dir())->manifest.sha256, v2.sha256);
  EXPECT_TRUE(logged({.level = "INFO", .tag = "image", .text = "虚拟机系统有更新（版本 2.0.0，文件 " + v1.sha256.substr(0, 8), .match = LogText::start}));
  // Counted since clear_calls() above, so this one import belongs to the update and the idle run
  // added none.
  EXPECT_EQ(pexil::test::count_calls({"import"}), 1u);
}

TEST_F(PrepareTest, PlacedFileIsVerifiedAndTaken) {
  const Value entry = image_entry(v1, "1.0.0");
  publish(entry);
  const auto images = idl::images_dir();
  stdfs::create_directories(images);
  // Same length, other content, under the name of the download (looked at first, whatever
  // the folder's order): hashed, refused. The right one under another name is taken.
  pexil::api::Asset asset;
  // The version and the URL are enough here to work out the name the download would have.
  asset.version = "1.0.0";
  asset.url = entry["url"].get<std::string>();
  const std::string expected = idl::image_file_name(asset);
  std::string wrong = *pexil::fs::read_file(v1.ova);
  // Flips one bit in the middle and keeps the length, so the size check lets the file through and
  // only the hash can tell it apart.
  wrong[wrong.size() / 2] ^= 1;
  ASSERT_TRUE(pexil::fs::write_atomic(images / expected, wrong));
  stdfs::copy_file(v2.ova, images / "v2.ova");  // another size: not even hashed
  stdfs::copy_file(v1.ova, images / "SYSTEM.OVA");
  // A folder whose name ends in .ova must be passed over, not opened as an image.
  stdfs::create_directories(images / "dir.ova");
  // Partial downloads of an older version and of this one cannot serve once the placed
  // file is taken; other files in the cache stay.
  const auto cache = pexil::app::data_dir() / "cache";
  stdfs::create_directories(cache);
  const std::vector<std::string> stale = {"pexil-0.9.0.part", "pexil-0.9.0.pmap", "pexil-0.9.0.dpart",
                                          "pexil-1.0.0.part", "pexil-1.0.0.pmap"};
  for (const auto& n : stale) ASSERT_TRUE(pexil::fs::write_atomic(cache / n, "x"));
  // Has the ending of a partial download but not the pexil- start, so the cleanup must leave it.
  ASSERT_TRUE(pexil::fs::write_atomic(cache / "notes.part", "x"));
  pexil::app::State st;
  auto r = prepare(st);
  ASSERT_TRUE(r) << r.error().chain();
  for (const auto& n : stale) EXPECT_FALSE(stdfs::exists(cache / n)) << n;
  EXPECT_TRUE(stdfs::exists(cache / "notes.part"));
  EXPECT_EQ(image_bytes(v1), 0u);
  EXPECT_TRUE(stdfs::exists(images / "SYSTEM.OVA"));
  EXPECT_TRUE(logged({.level = "WARN", .tag = "image", .text = expected + " 和服务端当前的系统版本 1.0.0 不一致，跳过", .match = LogText::start}));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "image", .text = "使用手动放置的系统文件 SYSTEM.OVA，不用下载", .match = LogText::start}));
  // A placed file is imported from where it lies. It is neither moved nor kept as a seed, so the
  // next release finds no seed from this run.
  EXPECT_FALSE(stdfs::exists(idl::seed_dir() / "image.ova"));
  EXPECT_EQ(pexil::test::count_calls({"import", (images / "SYSTEM.OVA").string()}), 1u);
}

// Each refusal must come before the host is contacted, with exactly the given error. Entries made
// by image_entry are validly signed, so the processor and version cases fail on their own rule and
// not on the signature.
TEST_F(PrepareTest, RefusalsBeforeAnyDownload) {
  const std::string unsigned_text = "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载";
  const std::string invalid = "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载";
  auto unsigned_image = image_entry(v1, "1.0.0");
  unsigned_image.erase("signature");
  auto blank = image_entry(v1, "1.0.0");
  // White space alone counts as no signature, so the message is the one for an unsigned release
  // and not the one for an invalid signature.
  blank["signature"] = " \n";
  auto bad = image_entry(v1, "1.0.0");
  bad["signature"] = pexil::test::sign_release("image", bad, "bad-sig");
  auto other_release = image_entry(v1, "1.0.0");
  // A genuine signature by the trusted key, but made over v2's fields.
  other_release["signature"] = v2.signature;
  auto as_vbox = image_entry(v1, "1.0.0");
  // Same key and same fields under another kind: the kind is part of what is signed, so a
  // signature cannot be carried over from one sort of release to another.
  as_vbox["signature"] = pexil::test::sign_release("virtualbox", as_vbox);
  auto bigger = image_entry(v1, "1.0.0");
  // The size is covered by the signature too, so one byte more is enough to make it invalid.
  bigger["size"] = v1.size + 1;
  struct Case {
    const char* what;
    Value image;
    std::string error;
  } cases[] = {
      {"no image", Value(nullptr), "NO_IMAGE|" + cmds::no_image_message()},
      {"arm64", image_entry(v1, "1.0.0", "aarch64"), "NO_IMAGE|" + cmds::no_image_message()},
      {"unsafe version", image_entry(v1, "../../x"), "服务端给的系统版本号不合法：../../x"},
      {"unsigned", unsigned_image, unsigned_text},
      {"blank signature", blank, unsigned_text},
      {"bit flipped", bad, invalid},
      {"another release's signature", other_release, invalid},
      {"signed as another kind", as_vbox, invalid},
      {"size changed after signing", bigger, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.image);
    pexil::app::State st;
    auto r = prepare(st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
  }
  // The log is not cleared between the cases, so this speaks for the whole table.
  EXPECT_TRUE(host().log().empty());
  EXPECT_EQ(pexil::test::count_calls({"import"}), 0u);
  pexil::app::State st;
  // The test image is small, so the space needed prints as 0 GB, and the run is still refused.
  sys.free_gb = 0;
  publish(image_entry(v1, "1.0.0"));
  auto r = prepare(st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "磁盘空间不足：需要约 0 GB，可用 0 GB");
  EXPECT_TRUE(host().log().empty());
}

// The same running download is stopped in two ways, by the cancel flag and by the wish to use a
// placed file. Both keep the progress but end in different messages. r is written by the worker
// thread and read only after join().
TEST_F(PrepareTest, CancelAndTheSwitchToAPlacedFile) {
  publish(image_entry(v1, "1.0.0"));
  // Slows the host, so that the download is still under way when a flag is set.
  host().faults({{"throttle", 30000}});
  std::atomic<bool> cancel{false}, local{false};
  pexil::app::State st;
  pexil::Status r;
  std::thread t([&] { r = prepare(st, &cancel, &local); });
  // Waits for the first bytes, so the flag is raised in the middle of the download and not before
  // it starts.
  ASSERT_TRUE(pexil::test::eventually([&] { return images_->image_bytes().done > 0; },
                                         std::chrono::seconds(30)));
  cancel = true;
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CANCELLED|已取消（下载进度已保存，下次会接着下载）");

  // Asked for a placed file while none is there: the folder and the name are named.
  cancel = false;
  // The counter still holds the first run's bytes. Left as it was, the wait below would pass at
  // once and the flag could be set before the second download begins.
  images_->reset_image_bytes();
  std::thread t2([&] { r = prepare(st, &cancel, &local); });
  ASSERT_TRUE(pexil::test::eventually([&] { return images_->image_bytes().done > 0; },
                                         std::chrono::seconds(30)));
  local = true;
  t2.join();
  ASSERT_FALSE(r);
  // A GB in this message is 2^30 bytes with two decimals, so an image of 5 MB would print as 0.00.
  EXPECT_EQ(r.error().text(),
            fmt::format("在 {} 里没有找到可用的系统文件。需要的是 {}（{:.2f} GB），必须和服务端当前版本完全一致。"
                        "下载进度已保存，重新安装会接着下载。",
                        idl::images_dir().string(), v1.name, static_cast<double>(v1.size) / 1073741824.0));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "image", .text = "用户改用手动放置的系统文件，下载已暂停（进度已保存）", .match = LogText::start}));
}

// The status is a plain value with no error to return: when the release cannot be looked up, the
// failure goes to the log and the fields keep harmless defaults.
TEST_F(PrepareTest, ImageStatusNeverFails) {
  pexil::app::AppState state;
  // Nobody logged in.
  auto v = pexil::rt::block_on(images_->image_status());
  // Not knowing is reported as available with an empty version; false is kept for a reply that has
  // no usable image.
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["latest"], "");
  EXPECT_EQ(v["local_dir"], idl::images_dir().string());
  EXPECT_TRUE(logged({.level = "WARN", .tag = "image", .text = "查服务端系统版本失败（取不到登录状态）：", .match = LogText::start}));

  *api().session_slot().try_lock().value() = session;
  publish(image_entry(v1, "2026.10.25+b3"));
  v = pexil::rt::block_on(images_->image_status());
  EXPECT_EQ(v["available"], true);
  // The build part from the plus sign on is dropped for display. The file name follows the URL, so
  // it stays v1's name under this other version.
  EXPECT_EQ(v["latest"], "2026.10.25");
  EXPECT_EQ(v["file_name"], v1.name);
  // An image for another processor: none usable here (the cache is emptied to read it).
  build();
  publish(image_entry(v1, "1.0.0", "arm64"));
  v = pexil::rt::block_on(images_->image_status());
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["message"], cmds::no_image_message());
  // Within 120 seconds the cached reply still answers, without a request.
  publish(image_entry(v1, "3.0.0"));
  v = pexil::rt::block_on(images_->image_status());
  EXPECT_EQ(v["available"], false);
}

}  // namespace
