// Small X11 helper for the window tests:
//   xtool shot <window> <out.ppm>   prints {"width","height","colors","dominant"} and saves the image
//   xtool close <window>            sends WM_DELETE_WINDOW, as a window manager's close button does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

static int usage() {
  std::fprintf(stderr, "usage: xtool shot <window> <out.ppm> | xtool close <window>\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xtool: cannot open display\n");
    return 1;
  }
  // Base 0 accepts a window id in decimal or, with 0x in front, in hexadecimal.
  Window w = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
  if (std::strcmp(argv[1], "close") == 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 selects the array of longs in the event, whatever the size of a long; the first
    // entry names the protocol and the second holds the time.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
  }
  if (std::strcmp(argv[1], "shot") != 0 || argc < 4) return usage();
  XWindowAttributes attr{};
  if (!XGetWindowAttributes(d, w, &attr)) return 1;
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height), AllPlanes,
                          ZPixmap);
  if (!img) {
    std::fprintf(stderr, "xtool: cannot read the window\n");
    return 1;
  }
  std::map<unsigned long, long> counts;
  // The image is optional to the measurement: when the file cannot be opened, the pixels are still
  // counted and the summary printed.
  FILE* out = std::fopen(argv[3], "wb");
  if (out) std::fprintf(out, "P6\n%d %d\n255\n", attr.width, attr.height);
  for (int y = 0; y < attr.height; ++y) {
    for (int x = 0; x < attr.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      ++counts[p];
      if (out) {
        // Assumes eight bits per channel with red highest, so pixel 0x336699 is written as the
        // bytes 33 66 99.
        unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff), static_cast<unsigned char>((p >> 8) & 0xff),
                                static_cast<unsigned char>(p & 0xff)};
        std::fwrite(rgb, 1, 3, out);
      }
    }
  }
  if (out) std::fclose(out);
  long top = 0;
  for (const auto& [k, v] : counts)
    if (v > top) top = v;
  // The dominant share is the commonest pixel's count over the area: 4000 equal pixels in a 100 by
  // 50 window give 0.8000, and a window of one colour gives 1.0000.
  const double total = static_cast<double>(attr.width) * attr.height;
  std::printf("{\"width\": %d, \"height\": %d, \"colors\": %zu, \"dominant\": %.4f}\n", attr.width, attr.height,
              counts.size(), total > 0 ? top / total : 1.0);
  XDestroyImage(img);
  XCloseDisplay(d);
  return 0;
}
