#pragma once
// The desktop integration's object: the clipboard image bridge's thread, which puts each new
// image on the host clipboard into the shared folder of the selected machine, with what it
// needs: the machine store and VirtualBox (which machines run). The file manager's pins
// (sidebar.hpp) keep no state of their own.
#include <memory>
#include <string>

#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::desktop {

class Desktop {
 public:
  Desktop(app::Store& store, const virtualbox::Hypervisor& vbox);
  // Stops the bridge, then waits for a target choice still running while the runtime runs.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // At setup (main thread): the bridge on a thread of its own; setup goes on without it when
  // there is no display or the thread cannot be made.
  void start();
  // At exit: the thread's wait or read ends at once, and so does a wait for its target
  // choice; the runtime's stop joins the thread.
  void stop();

  // The shared folder of the selected (else the first) machine when it runs; else the reason.
  rt::Task<Result<std::string>> pick_target();

 private:
  struct Running;
  // The thread's body: the bridge until stop() or the loss of the display.
  static void run(const std::shared_ptr<Running>& r);
  // The target choice on the runtime, waited for on the bridge's thread.
  static Result<std::string> target_on_runtime(const std::shared_ptr<Running>& r);

  app::Store& store_;
  const virtualbox::Hypervisor& vbox_;
  // Shared with the thread, which may outlive a wait for it.
  std::shared_ptr<Running> running_;
};

}  // namespace pexil::desktop
