#include "pexil/desktop/clipbridge.hpp"
#include "pexil/desktop/desktop.hpp"

#include <fcntl.h>
#include <png.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <tuple>

#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/clipboard.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::desktop {
namespace {

constexpr std::chrono::milliseconds kRetryPause{700};

Error errno_error(std::string what) {
  return Error(std::move(what), Error(std::error_code(errno, std::system_category()).message()));
}

bool vbox_owner(const std::optional<std::string>& program) {
  if (!program) return false;
  auto slash = program->find_last_of("/\\");
  auto name = text::to_lower_ascii(slash == std::string::npos ? *program : program->substr(slash + 1));
  return name.starts_with("virtualbox") || name.starts_with("vbox");
}

}  // namespace

rt::Task<Result<std::string>> Desktop::pick_target() {
  const auto state = store_.state();
  const app::VmEntry* vm = app::find_vm(state.vms, state.selected);
  if (!vm && !state.vms.empty()) vm = &state.vms.front();
  if (!vm) co_return fail("还没有虚拟机");
  if (vm->share_dir.empty()) co_return fail("选中的虚拟机没有共享文件夹");
  if (!vbox_.installed()) co_return fail("找不到 VBoxManage");
  auto running = co_await vbox_.running();
  if (!running) co_return fail("查询运行中的虚拟机失败");
  if (std::find(running->begin(), running->end(), vm->machine) == running->end()) co_return fail("选中的虚拟机没在运行");
  co_return vm->share_dir;
}

std::array<std::uint8_t, 32> image_digest(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgba) {
  crypto::Sha256 h;
  std::uint8_t le[8];
  for (std::uint64_t v : {std::uint64_t{width}, std::uint64_t{height}}) {
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(le, 8);
  }
  h.update(rgba.data(), rgba.size());
  return h.finish();
}

std::optional<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                                    const std::vector<std::uint8_t>& rgba) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  if (rgba.size() != std::uint64_t{width} * height * 4) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_RGBA;
  // Without this flag the writer adds an sRGB chunk.
  img.flags = PNG_IMAGE_FLAG_COLORSPACE_NOT_sRGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  out.resize(size);
  // The writer adds colour-space chunks; only the critical ones (upper-case first letter)
  // are kept.
  std::vector<std::uint8_t> plain(out.begin(), out.begin() + 8);
  for (std::size_t at = 8; at + 12 <= out.size();) {
    const std::size_t len = (std::size_t{out[at]} << 24) | (std::size_t{out[at + 1]} << 16) |
                            (std::size_t{out[at + 2]} << 8) | out[at + 3];
    if (at + 12 + len > out.size()) return std::nullopt;
    const bool critical = out[at + 4] >= 'A' && out[at + 4] <= 'Z';
    if (critical) plain.insert(plain.end(), out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + 12 + len));
    at += 12 + len;
  }
  return plain;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t kHead[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (png.size() < sizeof kHead + 8 || !std::equal(std::begin(kHead), std::end(kHead), png.begin())) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  return std::pair{be32(16), be32(20)};
}

Result<Image> decode_png(const std::vector<std::uint8_t>& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    return fail(fmt::format("图片格式不对：{}", img.message));
  // Only what the bridge may deliver is ever held decoded.
  if (img.width > kMaxSide || img.height > kMaxSide) {
    png_image_free(&img);
    return fail("图片太大");
  }
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return fail(fmt::format("图片格式不对：{}", why));
  }
  return out;
}

namespace {

// A picture on the clipboard as the bridge tells pictures apart. One larger than the bridge
// takes is never decoded (a small file can hold a gigabyte of pixels): its size comes from
// the header and its digest from its PNG bytes, so that it is refused once, like any other.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::array<std::uint8_t, 32> digest{};
  std::optional<Image> img;  // none when too large to take
};

Result<Picture> look_at(const std::vector<std::uint8_t>& png) {
  Picture p;
  if (auto size = png_size(png); size && (size->first > kMaxSide || size->second > kMaxSide)) {
    std::tie(p.width, p.height) = *size;
    p.digest = image_digest(p.width, p.height, png);
    return p;
  }
  p.img = PEXIL_TRY(decode_png(png));
  p.width = p.img->width;
  p.height = p.img->height;
  p.digest = image_digest(p.width, p.height, p.img->rgba);
  return p;
}

}  // namespace

Status write_clip(const std::string& share_dir, const std::vector<std::uint8_t>& png) {
  UniqueFd base(::open(share_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return fail(errno_error(fmt::format("打不开共享文件夹 {}", share_dir)));
  if (::mkdirat(base.get(), ".clipboard", 0700) != 0 && errno != EEXIST)
    return fail(errno_error("建不了 .clipboard 文件夹"));
  // A link put there by the machine is refused, not followed out of the folder.
  UniqueFd dir(::openat(base.get(), ".clipboard", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(errno_error("打不开 .clipboard 文件夹"));
  // What the user copies is for this user alone: the folder is ours, and made private also
  // when it was found wider.
  if (::fchmod(dir.get(), 0700) != 0) return fail(errno_error("改不了 .clipboard 文件夹的权限"));
  // Whatever sits at the temporary name (a leftover, or a link) is replaced, never opened.
  if (::unlinkat(dir.get(), "clip.png.tmp", 0) != 0 && errno != ENOENT)
    return fail(errno_error("写不了 clip.png.tmp"));
  UniqueFd f(::openat(dir.get(), "clip.png.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return fail(errno_error("写不了 clip.png.tmp"));
  std::size_t done = 0;
  while (done < png.size()) {
    auto n = ::write(f.get(), png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_error("写不了 clip.png.tmp"));
    done += static_cast<std::size_t>(n);
  }
  if (::close(f.release()) != 0) return fail(errno_error("写不了 clip.png.tmp"));
  // The rename replaces a link named clip.png itself, not what it points at.
  if (::renameat(dir.get(), "clip.png.tmp", dir.get(), "clip.png") != 0) return fail(errno_error("换不了 clip.png"));
  return {};
}

Bridge::Bridge(platform::ClipboardWatch& watch, Target target) : watch_(watch), target_(std::move(target)) {}

void Bridge::begin() {
  if (auto png = watch_.read_png(); png && *png) {
    if (auto pic = look_at(**png)) last_digest_ = pic->digest;
  }
  last_seq_ = watch_.sequence();
  log::info("clip", "开始监视剪贴板里的图片");
}

bool Bridge::step(std::optional<std::chrono::milliseconds> limit) {
  std::uint32_t seq = watch_.sequence();
  const bool pending = failed_writes_ > 0 || read_pending_;
  if (pending) {
    seq = watch_.wait_change(kRetryPause);
  } else if (seq == last_seq_) {
    seq = watch_.wait_change(limit);
    if (seq == last_seq_) return false;
  }
  if (watch_.ended()) return false;
  if (failed_writes_ == 0 && !read_pending_ && seq == last_seq_) return false;

  if (vbox_owner(watch_.owner_program())) {
    last_seq_ = seq;
    return true;
  }
  auto png = watch_.read_png();
  if (png && !*png) {  // no image: nothing to say
    read_pending_ = false;
    last_seq_ = seq;
    return true;
  }
  Result<Picture> pic = png ? look_at(**png) : Result<Picture>(std::unexpected(png.error()));
  if (!pic) {
    if (watch_.ended()) return false;
    auto text = pic.error().chain();
    if (text != last_read_error_) {
      log::info("clip", "读不出剪贴板里的图片：" + text);
      last_read_error_ = text;
    }
    read_pending_ = true;
    return true;
  }
  last_read_error_.clear();
  read_pending_ = false;
  const auto size = fmt::format("{}x{}", pic->width, pic->height);
  if (last_digest_ && *last_digest_ == pic->digest) {
    last_seq_ = seq;
    return true;
  }
  auto target = target_();
  if (!target && is_cancelled(target.error())) return false;  // the client is ending
  if (!target) {
    log::info("clip", fmt::format("剪贴板图片 {} 没有转给虚拟机：{}", size, target.error().chain()));
    last_digest_ = pic->digest;
    last_seq_ = seq;
    return true;
  }
  std::optional<std::vector<std::uint8_t>> encoded;
  if (pic->img) {
    // A picture with no alpha at all is meant opaque.
    auto& px = pic->img->rgba;
    const std::size_t whole = px.size() / 4;
    bool all_clear = whole > 0;
    for (std::size_t i = 0; i < whole && all_clear; ++i) all_clear = px[i * 4 + 3] == 0;
    if (all_clear)
      for (std::size_t i = 0; i < whole; ++i) px[i * 4 + 3] = 255;
    encoded = encode_png(pic->width, pic->height, px);
  }
  if (!encoded) {
    log::warn("clip", fmt::format("剪贴板图片 {} 太大或无法编码，没有转给虚拟机", size));
    last_digest_ = pic->digest;
    last_seq_ = seq;
    return true;
  }
  auto written = write_clip(*target, *encoded);
  if (written) {
    log::info("clip", fmt::format("剪贴板图片 {}（{} KB）已转给虚拟机", size, encoded->size() / 1024));
    last_digest_ = pic->digest;
    failed_writes_ = 0;
  } else if (failed_writes_ < 2) {
    ++failed_writes_;
  } else {
    log::warn("clip", fmt::format("写入共享文件夹失败（试了 {} 次）：{}", 3, written.error().chain()));
    last_digest_ = pic->digest;
    failed_writes_ = 0;
  }
  last_seq_ = seq;
  return true;
}

// The bridge's thread, its connection and its stop; stop() may come from any thread.
struct Desktop::Running {
  explicit Running(Desktop& d) : owner(d) {}
  Desktop& owner;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::shared_ptr<platform::ClipboardWatch> watch;
  int choosing = 0;  // target choices under way on the runtime
};

Desktop::Desktop(app::Store& store, const virtualbox::Hypervisor& vbox)
    : store_(store), vbox_(vbox), running_(std::make_shared<Running>(*this)) {}

Desktop::~Desktop() {
  stop();
  // A target choice reads the store through this object; a runtime that has stopped runs
  // none of them again.
  auto& r = *running_;
  std::unique_lock lk(r.mu);
  while (r.choosing > 0 && !rt::stopping()) r.cv.wait_for(lk, std::chrono::milliseconds(100));
}

// The target choice runs on the shared runtime; this thread waits for it, or for the client's
// end (the runtime may stop before the choice is made).
Result<std::string> Desktop::target_on_runtime(const std::shared_ptr<Running>& r) {
  auto got = std::make_shared<std::optional<Result<std::string>>>();
  {
    std::lock_guard lk(r->mu);
    if (r->stop) return fail(cancelled_error());
    ++r->choosing;
  }
  rt::spawn([](std::shared_ptr<Running> rr, std::shared_ptr<std::optional<Result<std::string>>> out) -> rt::Task<void> {
    auto t = co_await rr->owner.pick_target();
    {
      std::lock_guard lk(rr->mu);
      *out = std::move(t);
      --rr->choosing;
    }
    rr->cv.notify_all();
  }(r, got));
  std::unique_lock lk(r->mu);
  r->cv.wait(lk, [&] { return got->has_value() || r->stop; });
  if (!got->has_value()) return fail(cancelled_error());
  return std::move(**got);
}

void Desktop::run(const std::shared_ptr<Running>& r) {
  std::shared_ptr<platform::ClipboardWatch> watch;
  {
    std::lock_guard lk(r->mu);
    watch = r->watch;
  }
  if (!watch) return;
  Bridge bridge(*watch, [r] { return target_on_runtime(r); });
  bridge.begin();
  bool stopped = false;
  while (!watch->ended()) bridge.step(std::nullopt);
  {
    std::lock_guard lk(r->mu);
    stopped = r->stop;
  }
  if (!stopped) log::info("clip", "读不出剪贴板里的图片：图形桌面断开了");
}

void Desktop::start() {
  auto& r = *running_;
  // Opened here, on the toolkit's thread, so that the connection's error handlers go in
  // before any other thread touches the display.
  auto opened = platform::ClipboardWatch::open();
  if (!opened) {
    log::info("clip", "读不出剪贴板里的图片：" + opened.error().chain());
    return;
  }
  {
    std::lock_guard lk(r.mu);
    r.stop = false;
    r.watch = std::move(*opened);
  }
  try {
    const bool started = rt::start_thread([rr = running_] {
      pthread_setname_np(pthread_self(), "clipbridge");
      run(rr);
    });
    if (!started) {
      std::lock_guard lk(r.mu);
      r.watch.reset();
    }
  } catch (...) {
    // Setup goes on without the clipboard bridge.
    std::lock_guard lk(r.mu);
    r.watch.reset();
  }
}

void Desktop::stop() {
  auto& r = *running_;
  std::shared_ptr<platform::ClipboardWatch> watch;
  {
    std::lock_guard lk(r.mu);
    r.stop = true;
    watch = r.watch;
  }
  r.cv.notify_all();
  if (watch) watch->interrupt();
}

}  // namespace pexil::desktop
