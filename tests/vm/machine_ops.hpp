/*
 * Gives each machine-operation test a fresh start against one shared simulated service. SetUp
 * resets that service, switches the settings to it, then builds the MachineStack on the resulting
 * store and client and puts a session with the service's current tokens in the slot. The helpers
 * seed VirtualBox and the store so that they agree, and commands run by name through the stack's
 * registry. What a command did is read back from the log ring, the events FakeHandle caught and
 * the simulator's call file.
 */
#pragma once
// The fixture of the machine-operation tests: the simulated VirtualBox, computer and
// service, a logged-in application state and the machines' object (MachineStack) with its
// commands bound.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "pexil/api/release.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/images/images.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/update/autoupdate.hpp"
#include "machine_stack.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/vm/start.hpp"
#include "sim_service.hpp"
#include "support/command.hpp"
#include "support/fake_handle.hpp"
#include "support/vbox_sim.hpp"

namespace pexil::test {

using json::Value;

constexpr const char* kTemplate = "PEXIL-Template";
const std::string kImageSha(64, 'a');

class MachineOps : public SimTest {
 public:
  void SetUp() override {
    SimTest::SetUp();
    // The service outlives a single test, so its instance is added once per process, while the
    // reset below runs for each test.
    static bool added = false;
    if (!added) svc().add_instance("a");
    added = true;
    svc().reset();
    auto s = api::build_settings();
    s.ca_file = svc().ca_file();
    s.builtin_bases = {};
    s.trusted_keys = {test_public_key()};
    stack.reset();
    use_settings(s);
    stack = std::make_unique<MachineStack>(store(), api());
    session = *api().session_client(svc().base("a"));
    auto tokens = svc().tokens();
    api::Tokens t;
    t.access_token = tokens["access_token"].get<std::string>();
    t.refresh_token = tokens["refresh_token"].get<std::string>();
    *session->tokens.try_lock().value() = t;
    *api().session_slot().try_lock().value() = session;
    // Emptied at the end of setup so that errors() and progress_steps() report what the test did,
    // not what the setup did.
    log::ring().clear();
    app.take();
    set_env("USERPROFILE", (root_dir() / "home").string());
    state.cancel.store(false);
  }
  // Destroying the stack blocks until its routes have stopped, so it must happen before SimTest
  // takes the simulated environment down.
  void TearDown() override {
    session.reset();
    stack.reset();
    SimTest::TearDown();
  }
  // Nobody is signed in any more.
  void log_out() { *api().session_slot().try_lock().value() = nullptr; }
  static SimService& svc() { return SimService::get(); }

  vm::Machines& machines() { return stack->machines; }
  cmd::Reply run(const std::string& name, Value args) {
    return run_command(stack->registry, state, app, name, std::move(args));
  }
  // Unless the test passes the flag itself, creating a machine may not install VirtualBox.
  cmd::Reply create(Value args = Value::object()) {
    if (!args.contains("allowVirtualboxInstall")) args["allowVirtualboxInstall"] = false;
    return run("create_vm", std::move(args));
  }

  // Client machines a..d ("PEXIL-a"...), registered in VirtualBox in the given states.
  void machines(const std::vector<std::pair<std::string, std::string>>& id_state) {
    // Starts from a blank State rather than the store's, so call this before ready_template();
    // afterwards it would save a state without the template's fields.
    app::State s;
    for (const auto& [id, st] : id_state) {
      s.vms.push_back(entry(id, "机器 " + id, "PEXIL-" + id));
      // "missing" leaves an entry in the store with no machine in VirtualBox behind it.
      if (st != "missing") ctl({"add-machine", "PEXIL-" + id, "--state", st});
    }
    save(s);
  }

  // The published image is the template's already: the image step has nothing to do.
  void ready_template() {
    Value a = {{"version", "1.0.0"},
               {"url", "https://127.0.0.1:9/files/image.vdi"},
               {"sha256", kImageSha},
               {"size", 1000},
               {"arch", "x86_64"}};
    // Signed while the object holds just the five fields above; the signature is then added beside
    // them.
    a["signature"] = sign_release("image", a);
    svc().patch({{"manifest", {{"image", a}}}});
    ctl({"add-machine", kTemplate, "--ports", "2", "--disk"});
    // Version and checksum repeat the manifest's, which is what makes the template count as
    // current. The other stored fields are kept.
    app::State s = store().state();
    s.template_ready = true;
    s.image_version = "1.0.0";
    s.image_sha256 = kImageSha;
    save(s);
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : log::recent(log::kRingSize))
      if (e.level == "ERROR") out.push_back(e.tag + " " + e.msg);
    return out;
  }
  // Formats each progress event as "step msg", or "step/sub msg" when sub is a string; a null sub
  // is left out.
  std::vector<std::string> progress_steps() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == "progress") {
        std::string step = e.payload["step"].get<std::string>();
        if (e.payload.contains("sub") && e.payload["sub"].is_string()) step += "/" + e.payload["sub"].get<std::string>();
        out.push_back(step + " " + e.payload["msg"].get<std::string>());
      }
    return out;
  }
  // The call file records several programs, so this keeps the argument lists of VirtualBoxVM, in
  // call order.
  std::vector<std::vector<std::string>> window_calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& rec : read_jsonl(vbox_dir() / "calls.jsonl"))
      if (rec["prog"] == "VirtualBoxVM") out.push_back(rec["args"].get<std::vector<std::string>>());
    return out;
  }

  app::AppState state;
  FakeHandle app;
  std::unique_ptr<MachineStack> stack;
  api::SessionPtr session;
};

}  // namespace pexil::test
