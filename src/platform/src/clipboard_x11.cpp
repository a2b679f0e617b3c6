// The project's headers before Xlib's, whose macros (Status, None, Bool) would clash.
#include "pexil/platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pexil/base/fd.hpp"
#include "x11_private.hpp"

namespace pexil::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The owner has this long to answer one request (or to hand over the next part).
constexpr std::chrono::milliseconds kAnswerLimit{3000};
// Larger than the largest image the bridge takes (8192 x 8192 RGBA, uncompressed).
constexpr std::size_t kMaxBytes = std::size_t{300} << 20;

// A 1x1 window that is never mapped receives both the clipboard's change notices and the answers
// to its own requests. drain() sorts these into seq_, answered_ and new_part_, and the waiting
// methods loop on them. These fields and the connection have no lock, so one thread must make all
// calls except interrupt(), which touches only an atomic and the eventfd.
class X11Watch final : public ClipboardWatch {
 public:
  X11Watch(Display* d, int fixes_base, UniqueFd wake) : d_(d), fixes_base_(fixes_base), wake_(std::move(wake)) {
    // Xlib's default on a broken connection is to exit the process; this handler only sets lost_.
    // It keeps `this`, so the object must stay at its address.
    XSetIOErrorExitHandler(d_, &X11Watch::lost, this);
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask no PropertyNotify arrives, and an incremental transfer would time out
    // waiting for its parts.
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    png_ = XInternAtom(d_, "image/png", False);
    incr_ = XInternAtom(d_, "INCR", False);
    prop_ = XInternAtom(d_, "PEXIL_CLIP", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    // An owner that destroys its window or disconnects counts as a change too, not only a new
    // owner.
    XFixesSelectSelectionInput(d_, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(d_);
  }
  ~X11Watch() override {
    if (!lost_) XDestroyWindow(d_, win_);
    x11::close(d_);
  }

  // Stopping is permanent: the eventfd is never read, so it stays readable and later polls return
  // at once. The flag is set before the write, so the woken thread finds ended() true.
  void interrupt() override {
    stopped_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  bool ended() override { return stopped_ || lost_; }

  std::uint32_t sequence() override {
    drain();
    return seq_;
  }

  // `start` is taken before drain(), so a change still queued returns at once. One already counted
  // by sequence() or a read does not: if a read moved seq_ from 5 to 6, this waits for 7. The
  // number comes back unchanged on timeout or end.
  std::uint32_t wait_change(std::optional<std::chrono::milliseconds> timeout) override {
    const auto start = seq_;
    drain();
    const auto end = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    while (seq_ == start && !ended()) {
      int ms = -1;
      if (timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      if (!wait_readable(ms)) break;
      drain();
    }
    return seq_;
  }

  // An empty optional means no owner or no image; an image offered only in other formats is an
  // error. TARGETS is asked first, so the PNG is requested only from an owner that lists it.
  Result<std::optional<std::vector<std::uint8_t>>> read_png() override {
    drain();
    if (ended()) return fail(kEnded);
    if (XGetSelectionOwner(d_, clipboard_) == None) return std::optional<std::vector<std::uint8_t>>();
    auto targets = convert(targets_);
    if (!targets) return fail(targets.error());
    bool has_png = false, has_image = false;
    if (targets->format == 32) {
      const auto* atoms = reinterpret_cast<const long*>(targets->bytes.data());
      // Atoms are stored as longs, so where a long has 8 bytes, 24 bytes are 3 atoms.
      const std::size_t n = targets->bytes.size() / sizeof(long);
      for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<Atom>(atoms[i]);
        if (a == png_) has_png = true;
        if (char* name = XGetAtomName(d_, a)) {
          if (std::string_view(name).starts_with("image/")) has_image = true;
          XFree(name);
        }
      }
    }
    if (!has_png) {
      if (has_image) return fail("剪贴板里的图片不是 PNG 格式");
      return std::optional<std::vector<std::uint8_t>>();
    }
    auto png = convert(png_);
    if (!png) return fail(png.error());
    return std::optional<std::vector<std::uint8_t>>(std::move(png->bytes));
  }

  std::optional<std::string> owner_program() override {
    if (ended()) return std::nullopt;
    const Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length 1 is one 32-bit unit, enough for the process id. An owner without the property
    // yields n = 0 and so no program.
    if (XGetWindowProperty(d_, owner, pid_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success)
      return std::nullopt;
    long pid = 0;
    if (data && format == 32 && n == 1) pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return exe.string();
  }

 private:
  struct Got {
    int format = 8;
    std::vector<std::uint8_t> bytes;
  };

  static constexpr const char* kEnded = "剪贴板监视已停止";

  // The server lost: Xlib's calls on this connection return at once from now on.
  static void lost(Display*, void* self) { static_cast<X11Watch*>(self)->lost_ = true; }

  bool wait_readable(int ms) {
    if (ended()) return false;
    // Events may already sit in Xlib's own queue, where poll() on the socket would not see them
    // and would sleep.
    if (XPending(d_) > 0) return true;
    pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0) return false;
    if (p[1].revents) return false;
    // A hang-up is read as the lost server by the next Xlib call.
    if (p[0].revents & (POLLHUP | POLLERR)) XPending(d_);
    return !ended();
  }

  // Handles what arrived: counts owner changes, keeps selection answers for convert().
  void drain() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == fixes_base_ + XFixesSelectionNotify) {
        // On overflow 4294967295 is followed by 1, so 0 is never a sequence number.
        if (++seq_ == 0) seq_ = 1;
      } else if (ev.type == SelectionNotify) {
        answered_ = true;
        answer_ = ev.xselection.property;
      } else if (ev.type == PropertyNotify && ev.xproperty.atom == prop_ && ev.xproperty.state == PropertyNewValue) {
        new_part_ = true;
      }
    }
  }

  // The caller clears `flag` before the step that leads to it. The deadline is fixed once per
  // call, so unrelated events do not extend it, while each part of a transfer gets a fresh limit.
  bool wait_for(bool& flag) {
    const auto end = Clock::now() + kAnswerLimit;
    drain();
    while (!flag) {
      if (ended()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      if (!wait_readable(static_cast<int>(left))) return false;
      drain();
    }
    return true;
  }

  // With `remove`, reading also deletes the property, which tells an incremental owner to send the
  // next part. Format -1 marks the INCR announcement, whose bytes are not content.
  Result<Got> take_property(bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, prop_, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type, &format,
                           &n, &after, &data) != Success)
      return fail("读不出剪贴板的内容");
    Got g;
    g.format = format;
    // Xlib hands 32-bit items as longs.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data && n > 0) g.bytes.assign(data, data + n * unit);
    if (data) XFree(data);
    if (type == incr_) g.format = -1;
    return g;
  }

  Result<Got> convert(Atom target) {
    answered_ = false;
    // Clears any leftover of an earlier request, so that it cannot be taken for this answer.
    XDeleteProperty(d_, win_, prop_);
    XConvertSelection(d_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(d_);
    if (!wait_for(answered_)) return fail(ended() ? kEnded : "剪贴板的主人没有回应");
    if (answer_ == None) return fail("剪贴板的主人拒绝了读取");
    // The announcement itself already set this flag. It is cleared before the delete in
    // take_property(), which starts the transfer, so only real parts count.
    new_part_ = false;
    auto first = take_property(true);
    if (!first) return first;
    if (first->format != -1) return first;
    // Incremental transfer: each part arrives as a new value of the property.
    Got all;
    XFlush(d_);
    for (;;) {
      if (!wait_for(new_part_)) return fail(ended() ? kEnded : "剪贴板的内容没有传完");
      new_part_ = false;
      auto part = take_property(true);
      XFlush(d_);
      if (!part) return part;
      // An empty part is the owner's end mark.
      if (part->bytes.empty()) return all;
      all.format = part->format;
      // Checked before `all` grows: 8192 x 8192 x 4 is 268435456 bytes, below the limit of
      // 314572800.
      if (all.bytes.size() + part->bytes.size() > kMaxBytes) return fail("剪贴板的内容太大");
      all.bytes.insert(all.bytes.end(), part->bytes.begin(), part->bytes.end());
    }
  }

  Display* d_;
  int fixes_base_;
  UniqueFd wake_;
  // Atomic because interrupt() sets stopped_ from another thread.
  std::atomic<bool> stopped_{false}, lost_{false};
  Window win_ = 0;
  Atom clipboard_ = 0, targets_ = 0, png_ = 0, incr_ = 0, prop_ = 0, pid_ = 0;
  std::uint32_t seq_ = 1;
  bool answered_ = false, new_part_ = false;
  Atom answer_ = None;
};

}  // namespace

Result<std::unique_ptr<ClipboardWatch>> ClipboardWatch::open() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("剪贴板监视建不起来");
  Display* d = x11::open();
  if (!d) return fail("没有可用的图形桌面（DISPLAY）");
  int event_base = 0, error_base = 0;
  // event_base is the offset drain() needs to recognise XFixes events. Until X11Watch takes the
  // connection over, a failure must close it here.
  if (!XFixesQueryExtension(d, &event_base, &error_base)) {
    x11::close(d);
    return fail("图形桌面不支持 XFixes");
  }
  return std::unique_ptr<ClipboardWatch>(std::make_unique<X11Watch>(d, event_base, std::move(wake)));
}

}  // namespace pexil::platform
