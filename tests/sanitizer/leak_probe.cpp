// Leaks the ways a sanitizer build must tell apart, one per argument, then exits 0:
//   own        from our own code: a finding
//   kept LIB   from a library that stays loaded: a finding (the library is ours here)
//   unloaded LIB  from a library that is unloaded before the check, as the GL driver GDK's
//              start-up loads and unloads: not ours, no finding
//   gtk        GTK's start-up on $DISPLAY and the display closed again, as the tests that
//              measure the screen do: no finding, whatever GL stack the machine has
// Each leak is made on a thread of its own, whose stack is gone by the check: no stale copy
// of the pointer keeps the block reachable.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

[[gnu::noinline]] void leak_from_our_code() {
  auto* p = static_cast<char*>(std::malloc(77));
  std::memset(p, 1, 77);
  asm volatile("" ::"r"(p) : "memory");
}

void* load(const char* lib) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "leak_probe: %s\n", dlerror());
    std::exit(2);
  }
  auto leak = reinterpret_cast<void (*)()>(dlsym(h, "probe_leak"));
  if (!leak) std::exit(2);
  std::thread(leak).join();
  return h;
}

bool gtk_up_and_down() {
  bool ok = false;
  std::thread([&] {
    if (!gtk_init_check(nullptr, nullptr)) return;
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
    ok = true;
  }).join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view mode = argv[i];
    if (mode == "own") {
      std::thread(leak_from_our_code).join();
    } else if ((mode == "kept" || mode == "unloaded") && i + 1 < argc) {
      void* h = load(argv[++i]);
      if (mode == "unloaded") dlclose(h);
    } else if (mode == "gtk") {
      if (!gtk_up_and_down()) {
        std::fputs("leak_probe: no display\n", stderr);
        return 2;
      }
    } else {
      std::fprintf(stderr, "leak_probe: unknown mode %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
