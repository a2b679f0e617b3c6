/*
 * Serves image files to the download tests from a Python child process and steers it over HTTP.
 * The constructor makes a temporary folder, starts the host on its files/ subfolder and reads one
 * JSON line with the addresses. Files arrive there through put_random and make_image and are
 * fetched at url(), while faults, the log and waits go through call() to the control address. The
 * process shares one host, so the fixture clears it before and after each test. A host or tool
 * that fails to start or answer raises an exception.
 */
#include "release_host.hpp"

#include <unistd.h>

#include <random>
#include <stdexcept>

#include "pexil/api/http.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/fs.hpp"
#include "sim_service.hpp"

namespace pexil::test {

namespace {
// Reads byte by byte, so nothing after the newline is taken from the pipe. End of file or an error
// also ends the line, and the constructor then fails on text that is not JSON.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}
std::string release_dir() { return std::string(PEXIL_SOURCE_DIR) + "/sim/release"; }
}  // namespace

ReleaseHost& ReleaseHost::get() {
  static ReleaseHost h;
  return h;
}

ReleaseHost::ReleaseHost() {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/pexil-release-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root_ / "files");
  proc::Spec s;
  s.program = "/usr/bin/python3";
  // The same test CA as the simulated service, so one trust file serves both.
  const auto ca_dir = std::filesystem::path(SimService::get().ca_file()).parent_path();
  // -B keeps Python from writing bytecode into the source tree. With --exit-on-eof the host ends
  // when its stdin closes, which also happens if the test process dies without running the
  // destructor.
  s.args = {"-B", release_dir() + "/host.py", "--root", (root_ / "files").string(), "--ca-dir", ca_dir.string(),
            "--exit-on-eof"};
  auto child = proc::Child::start(s, {proc::Stdio::Pipe, proc::Stdio::Pipe, proc::Stdio::Inherit});
  if (!child) throw std::runtime_error("cannot start the image host: " + child.error().chain());
  child_ = std::move(*child);
  // Blocks until the host has printed its addresses.
  auto v = json::parse(read_line(child_.stdout_fd()));
  if (!v || !v->is_object()) throw std::runtime_error("image host did not start");
  http_ = (*v)["http"].get<std::string>();
  https_ = (*v)["https"].get<std::string>();
  control_ = (*v)["control"].get<std::string>();
  ca_ = (*v)["ca"].get<std::string>();
}

// The child is stopped and waited for before the folder goes, so it no longer uses the files being
// removed.
ReleaseHost::~ReleaseHost() {
  child_.close_stdin();
  child_.kill_tree();
  (void)child_.wait();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string ReleaseHost::url(const std::string& name, bool tls) const { return (tls ? https_ : http_) + "/files/" + name; }

json::Value ReleaseHost::call(const std::string& method, const std::string& path, const json::Value* body) {
  api::Request r;
  r.method = method;
  r.url = control_ + path;
  if (body) r.body = json::dump(*body);
  // The timeout_s given to wait_sent has to stay below this, or the request may run out first and
  // throw instead of returning false.
  r.timeout = std::chrono::seconds(90);
  auto reply = api::HttpClient().perform(r);
  if (!reply) throw std::runtime_error("control call failed: " + reply.error().error.chain());
  auto v = json::parse(reply->body);
  if (!v) throw std::runtime_error("control reply not JSON: " + reply->body);
  return *v;
}

void ReleaseHost::faults(const json::Value& f) { call("POST", "/_ctl/faults", &f); }
// Held replies are let go first, then the faults are dropped, and the log is emptied last so that
// entries from the earlier steps go with it.
void ReleaseHost::clear() {
  call("POST", "/_ctl/release", nullptr);
  call("DELETE", "/_ctl/faults");
  call("DELETE", "/_ctl/log");
}
std::vector<json::Value> ReleaseHost::log() {
  std::vector<json::Value> out;
  for (const auto& e : call("GET", "/_ctl/log")) out.push_back(e);
  return out;
}
bool ReleaseHost::wait_sent(std::uint64_t bytes, int timeout_s) {
  json::Value b = {{"sent_at_least", bytes}, {"timeout", timeout_s}};
  return call("POST", "/_ctl/wait", &b)["reached"].get<bool>();
}
void ReleaseHost::release_stalls() { call("POST", "/_ctl/release"); }

// The generator's sequence is fixed by the C++ standard, so the same seed and size give the same
// file again.
std::string ReleaseHost::put_random(const std::string& name, std::uint64_t size, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string data(size, '\0');
  // Fills whole 8-byte words; a remainder stays zero. With size 20, bytes 0 to 15 are random and
  // the last 4 are zero.
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    auto v = g();
    std::memcpy(data.data() + i, &v, 8);
  }
  auto path = root_ / "files" / name;
  if (!pexil::fs::write_atomic(path, data)) throw std::runtime_error("cannot write " + path.string());
  return sha256_of(path);
}

// Writes into the served folder, so url() works with the returned name at once. The script's
// standard output must be nothing but its JSON description.
MadeImage ReleaseHost::make_image(const std::vector<std::string>& args) {
  proc::Spec s;
  s.program = "/usr/bin/python3";
  s.args = {"-B", release_dir() + "/make_image.py", "--out", (root_ / "files").string()};
  s.args.insert(s.args.end(), args.begin(), args.end());
  auto r = proc::run(s);
  if (!r || r->exit_code != 0) throw std::runtime_error("make_image failed");
  auto v = json::parse(r->out);
  if (!v) throw std::runtime_error("make_image said: " + r->out);
  MadeImage m;
  m.name = (*v)["name"].get<std::string>();
  m.ova = (*v)["ova"].get<std::string>();
  m.chunks = (*v)["chunks"].get<std::string>();
  m.sha256 = (*v)["sha256"].get<std::string>();
  m.chunks_sha256 = (*v)["chunks_sha256"].get<std::string>();
  m.size = (*v)["size"].get<std::uint64_t>();
  m.version = (*v)["version"].get<std::string>();
  m.signature = (*v)["signature"].get<std::string>();
  return m;
}

// A file that cannot be hashed gives an empty string, which never equals a real digest, so a
// comparison fails without an exception.
std::string sha256_of(const std::filesystem::path& p) {
  auto r = app::hash_file_job(p);
  return r ? *r : std::string();
}

void ReleaseHostTest::SetUp() {
  host().clear();
  char tmpl[] = "/tmp/pexil-release-XXXXXX";
  dir = ::mkdtemp(tmpl);
}

void ReleaseHostTest::TearDown() {
  host().clear();
  // With an error code, a failed removal does not throw out of the teardown.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace pexil::test
