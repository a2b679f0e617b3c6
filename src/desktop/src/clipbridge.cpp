#include "pexil/desktop/clipbridge.hpp"

#include <pthread.h>

#include <thread>

namespace pexil::clipbridge {

// The clipboard image bridge comes with the desktop integration; until then the thread
// ends at once.
void run() {}

void start(app::AppHandle&, AppState&) {
  try {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "clipbridge");
      run();
    });
    t.detach();
  } catch (...) {
    // Setup goes on without the clipboard bridge.
  }
}

}  // namespace pexil::clipbridge
