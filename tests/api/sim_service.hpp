#pragma once
// Test side of sim/service: starts the simulated service once per test program and
// drives it through its control API (instances, scripted replies, request log, data).
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"

namespace pexil::test {

class SimService {
 public:
  // The one instance of this test program, started on first use.
  static SimService& get();
  ~SimService();

  const std::string& ca_file() const { return ca_; }
  // Adds an instance (an address of the service) and returns its base URL.
  std::string add_instance(const std::string& name, bool tls = true);
  std::string base(const std::string& name);
  void stop(const std::string& name);   // connections are refused
  void start(const std::string& name);
  // One scripted reply, or a JSON array of them (see sim/service/README.md).
  void script(const json::Value& s);
  json::Value log();
  // Log entries for one path (query included) and method.
  std::vector<json::Value> requests(const std::string& method, const std::string& path);
  void clear_log();
  // Lets go the replies scripted with this "gate".
  void open_gate(const std::string& name);
  json::Value data();
  void patch(const json::Value& d);
  // A fresh token pair for a user of the data model.
  json::Value tokens(const std::string& email = "user@example.test");
  // Data back to the defaults, scripts and log emptied, every instance listening again.
  void reset();

  static std::string header(const json::Value& entry, const std::string& name);
  // Any control call ("/_sim/..."), e.g. the Feishu side's.
  json::Value control(const std::string& method, const std::string& path, const json::Value* body = nullptr) {
    return call(method, path, body);
  }

 private:
  SimService();
  json::Value call(const std::string& method, const std::string& path, const json::Value* body = nullptr);
  proc::Child child_;
  std::string control_;
  std::string ca_;
  std::string dir_;
};

// Runs sim/service/make_code.py with the arguments; the code text.
std::string make_code(const std::vector<std::string>& args);
// Several codes in one run of the tool (one argument list each).
std::vector<std::string> make_codes(const std::vector<std::vector<std::string>>& arg_lists);
std::string test_public_key();
// Runs sim/service/sign_release.py: the test key's release signature of a manifest entry;
// mode "bad-sig", "short" or "long" makes one a verifier must refuse.
std::string sign_release(const std::string& kind, const json::Value& asset, const std::string& mode = "ok");
struct ReleaseToSign {
  std::string kind;
  json::Value asset;
  std::string mode = "ok";
};
// Several in one run of the tool.
std::vector<std::string> sign_releases(const std::vector<ReleaseToSign>& items);

}  // namespace pexil::test
