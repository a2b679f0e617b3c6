/*
 * Runs a simulated service as a Python child process, drives it over HTTP, and runs helper scripts
 * that make codes and release signatures. The constructor waits for one JSON line on the child's
 * standard output, which supplies the control address and the CA value. The control methods then
 * go through call(), which turns a failed or refused request into an exception. The script helpers
 * don't need the running service: they start a process of their own and read its output.
 */
#include "sim_service.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "pexil/api/http.hpp"
#include "pexil/base/text.hpp"

namespace pexil::test {

namespace {

// One byte per read takes nothing beyond the newline out of the pipe. End of input or a read error
// also ends the line, so a child that dies early gives an empty or partial string.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

std::string sim_dir() { return std::string(PEXIL_SOURCE_DIR) + "/sim/service"; }

}  // namespace

// The first call starts the child process, and normal program exit destroys the object. If the
// constructor throws, the next call tries again.
SimService& SimService::get() {
  static SimService s;
  return s;
}

SimService::SimService() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/pexil-sim-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  proc::Spec run_spec;
  run_spec.program = "/usr/bin/python3";
  // -B keeps Python from writing bytecode caches into the source tree.
  run_spec.args = {"-B", sim_dir() + "/simsvc.py", "--dir", dir_, "--exit-on-eof"};
  // Input is a pipe so the destructor can close it, and output is a pipe so the start line can be
  // read. Inherited error output appears among the test's own.
  auto child = proc::Child::start(run_spec, {proc::Stdio::Pipe, proc::Stdio::Pipe, proc::Stdio::Inherit});
  if (!child) throw std::runtime_error("cannot start the simulated service: " + child.error().chain());
  child_ = std::move(*child);
  auto line = read_line(child_.stdout_fd());
  auto v = json::parse(line);
  if (!v || !v->is_object()) throw std::runtime_error("simulated service did not start: " + line);
  control_ = (*v)["control"].get<std::string>();
  ca_ = (*v)["ca"].get<std::string>();
}

SimService::~SimService() {
  // The child is stopped and waited for before its folder is removed, so it can't write there
  // during the removal.
  child_.close_stdin();
  child_.kill_tree();
  (void)child_.wait();
  // With an error code the removal reports failure without throwing, which would end the program
  // in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Callers that ignore the result still learn of a failure, because each one is thrown.
json::Value SimService::call(const std::string& method, const std::string& path, const json::Value* body) {
  api::Request r;
  r.method = method;
  r.url = control_ + path;
  if (body) {
    r.body = json::dump(*body);
    r.headers.push_back({"Content-Type", "application/json"});
  }
  r.timeout = std::chrono::seconds(20);
  auto reply = api::HttpClient().perform(r);
  if (!reply) throw std::runtime_error("control call failed: " + reply.error().error.chain());
  // Parsed before the status is checked, so a refusal whose body isn't JSON is reported as "not
  // JSON" and not as refused.
  auto v = json::parse(reply->body);
  if (!v) throw std::runtime_error("control reply not JSON: " + reply->body);
  if (reply->status != 200) throw std::runtime_error("control call refused: " + reply->body);
  return *v;
}

std::string SimService::add_instance(const std::string& name, bool tls) {
  json::Value b = {{"name", name}, {"tls", tls}};
  return call("POST", "/_sim/instances", &b)["base"].get<std::string>();
}

std::string SimService::base(const std::string& name) {
  for (const auto& i : call("GET", "/_sim/instances"))
    if (i["name"] == name) return i["base"].get<std::string>();
  throw std::runtime_error("no instance " + name);
}

void SimService::stop(const std::string& name) { call("POST", "/_sim/instances/" + name + "/stop"); }
void SimService::start(const std::string& name) { call("POST", "/_sim/instances/" + name + "/start"); }
void SimService::script(const json::Value& s) { call("POST", "/_sim/script", &s); }
json::Value SimService::log() { return call("GET", "/_sim/log"); }
void SimService::clear_log() { call("DELETE", "/_sim/log"); }
void SimService::open_gate(const std::string& name) { call("POST", "/_sim/gates/" + name); }
json::Value SimService::data() { return call("GET", "/_sim/data"); }
void SimService::patch(const json::Value& d) { call("PATCH", "/_sim/data", &d); }
void SimService::reset() { call("POST", "/_sim/reset"); }

json::Value SimService::tokens(const std::string& email) {
  json::Value b = {{"email", email}};
  return call("POST", "/_sim/tokens", &b);
}

// Matches keep the order of the log; no match gives an empty list.
std::vector<json::Value> SimService::requests(const std::string& method, const std::string& path) {
  std::vector<json::Value> out;
  for (const auto& e : log())
    if (e["method"] == method && e["path"] == path) out.push_back(e);
  return out;
}

// Names are compared without regard to ASCII case and the first match wins. A missing header gives
// an empty string, just like a header with an empty value.
std::string SimService::header(const json::Value& entry, const std::string& name) {
  for (const auto& h : entry["headers"])
    if (text::to_lower_ascii(h[0].get<std::string>()) == text::to_lower_ascii(name)) return h[1].get<std::string>();
  return {};
}

std::string make_code(const std::vector<std::string>& args) {
  proc::Spec run_spec;
  run_spec.program = "/usr/bin/python3";
  run_spec.args = {"-B", sim_dir() + "/make_code.py"};
  run_spec.args.insert(run_spec.args.end(), args.begin(), args.end());
  auto out = proc::run(run_spec);
  // A script that ran and failed is reported by its error output, one that couldn't be run by the
  // error chain.
  if (!out || !out->success()) throw std::runtime_error("make_code.py failed: " + (out ? out->err : out.error().chain()));
  return std::string(text::trim(out->out));
}

std::vector<std::string> make_codes(const std::vector<std::vector<std::string>>& arg_lists) {
  std::string input;
  for (const auto& args : arg_lists) {
    // Starting from an explicit array makes an empty argument list "[]" and not "null".
    json::Value a = json::Value::array();
    for (const auto& x : args) a.push_back(x);
    input += json::dump(a) + "\n";
  }
  proc::Spec run_spec;
  run_spec.program = "/usr/bin/python3";
  run_spec.args = {"-B", sim_dir() + "/make_code.py", "--batch"};
  run_spec.stdin_data = input;
  auto out = proc::run(run_spec);
  if (!out || !out->success()) throw std::runtime_error("make_code.py failed: " + (out ? out->err : out.error().chain()));
  std::vector<std::string> codes;
  for (auto line : text::split_whitespace(out->out)) codes.emplace_back(line);
  // Splitting on whitespace would turn a code containing a blank into two, and a skipped item
  // would shift the later ones. The count check catches either before callers pair codes with
  // argument lists by position.
  if (codes.size() != arg_lists.size()) throw std::runtime_error("make_code.py gave " + std::to_string(codes.size()) + " codes");
  return codes;
}

std::vector<std::string> sign_releases(const std::vector<ReleaseToSign>& items) {
  std::string input;
  // The asset is dumped twice: {"a":1} first becomes text, then a quoted string inside the array,
  // so the script receives it as one argument.
  for (const auto& it : items)
    input += json::dump(json::Value::array({"--kind", it.kind, "--asset", json::dump(it.asset), "--mode", it.mode})) + "\n";
  proc::Spec run_spec;
  run_spec.program = "/usr/bin/python3";
  run_spec.args = {"-B", sim_dir() + "/sign_release.py", "--batch"};
  run_spec.stdin_data = input;
  auto out = proc::run(run_spec);
  if (!out || !out->success())
    throw std::runtime_error("sign_release.py failed: " + (out ? out->err : out.error().chain()));
  std::vector<std::string> sigs;
  for (auto line : text::split_whitespace(out->out)) sigs.emplace_back(line);
  if (sigs.size() != items.size()) throw std::runtime_error("sign_release.py gave " + std::to_string(sigs.size()));
  return sigs;
}

std::string sign_release(const std::string& kind, const json::Value& asset, const std::string& mode) {
  // front() is valid because sign_releases throws unless it has one signature per item.
  return sign_releases({{kind, asset, mode}}).front();
}

std::string test_public_key() {
  // The script runs once per process; later calls return the stored key.
  static const std::string key = make_code({"--print-public-key"});
  return key;
}

}  // namespace pexil::test
