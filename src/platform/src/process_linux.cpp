#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/process.hpp"

namespace pexil::platform {

namespace {

struct StatLine {
  pid_t ppid = 0;
  std::string start;  // field 22: clock ticks after boot
};

// /proc/<pid>/stat, read after the command's ")" (the command may hold blanks and brackets).
std::optional<StatLine> read_stat(const std::string& pid) {
  auto text = fs::read_file("/proc/" + pid + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(std::move(w));
  // f[0] is field 3 (state): the parent is field 4, the start time field 22.
  if (f.size() < 20) return std::nullopt;
  StatLine s;
  s.ppid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
  s.start = f[19];
  return s;
}

const std::string& boot_id() {
  static const std::string id = [] {
    auto t = fs::read_file("/proc/sys/kernel/random/boot_id");
    return t ? std::string(text::trim(*t)) : std::string("-");
  }();
  return id;
}

// The parent of every process.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    if (auto s = read_stat(e->d_name)) out.emplace_back(static_cast<pid_t>(pid), s->ppid);
  }
  ::closedir(d);
  return out;
}

bool may_end(pid_t pid) { return pid > 1 && pid != ::getpid() && pid != ::getpgrp(); }

// Every descendant, found before anything is killed (an orphan's parent changes), then the
// root's own group (the client starts each child in a group of its own) and the rest.
void end_descendants_and_group(pid_t pid) {
  std::vector<pid_t> tree{pid};
  const auto parents = process_parents();
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [child, parent] : parents)
      if (parent == tree[i] && child != ::getpid()) tree.push_back(child);
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
}

}  // namespace

std::optional<ProcessStamp> process_stamp(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto s = read_stat(std::to_string(pid));
  if (!s) return std::nullopt;
  return ProcessStamp{pid, boot_id() + "/" + s->start};
}

bool still_running(const ProcessStamp& stamp) { return process_stamp(stamp.pid) == stamp; }

void end_process_tree(std::uint32_t id) {
  const auto pid = static_cast<pid_t>(id);
  if (!may_end(pid)) return;
  end_descendants_and_group(pid);
  ::kill(pid, SIGKILL);
}

void end_process_tree(const ProcessStamp& stamp) {
  const auto pid = static_cast<pid_t>(stamp.pid);
  if (!may_end(pid)) return;
  // The descriptor holds on to the process it was opened for: once the stamp matches after
  // opening it, the signal cannot reach a later process with the same id.
  const UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle || !still_running(stamp)) return;
  end_descendants_and_group(pid);
  ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
}

// ---- ledger ---------------------------------------------------------------------------

namespace {

std::mutex g_ledger_mu;

const ProcessStamp& own_stamp() {
  static const ProcessStamp s = process_stamp(static_cast<std::uint32_t>(::getpid())).value_or(ProcessStamp{});
  return s;
}

struct Entry {
  ProcessStamp process;
  ProcessStamp owner;
};

// One line per process: "<pid> <started> <owner pid> <owner started>". Lines that do not
// read so are dropped.
std::vector<Entry> read_entries(const std::filesystem::path& file) {
  std::vector<Entry> out;
  auto text = fs::read_file(file);
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Entry e;
    if (words >> e.process.pid >> e.process.started >> e.owner.pid >> e.owner.started) out.push_back(std::move(e));
  }
  return out;
}

Status write_entries(const std::filesystem::path& file, const std::vector<Entry>& entries) {
  if (entries.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return {};
  }
  std::string text;
  for (const auto& e : entries)
    text += std::to_string(e.process.pid) + " " + e.process.started + " " + std::to_string(e.owner.pid) + " " +
            e.owner.started + "\n";
  if (file.has_parent_path()) PEXIL_TRY(fs::create_dirs(file.parent_path()));
  return fs::write_atomic(file, text);
}

}  // namespace

Status ProcessLedger::add(std::uint32_t pid) {
  auto stamp = process_stamp(pid);
  if (!stamp) return fail("process " + std::to_string(pid) + " has ended");
  std::lock_guard lk(g_ledger_mu);
  auto entries = read_entries(file_);
  entries.push_back({std::move(*stamp), own_stamp()});
  return write_entries(file_, entries);
}

void ProcessLedger::remove(std::uint32_t pid) {
  std::lock_guard lk(g_ledger_mu);
  auto entries = read_entries(file_);
  const auto n = std::erase_if(entries, [&](const Entry& e) { return e.process.pid == pid && e.owner == own_stamp(); });
  if (n) (void)write_entries(file_, entries);
}

void ProcessLedger::end_recorded(bool own) {
  std::lock_guard lk(g_ledger_mu);
  auto entries = read_entries(file_);
  std::vector<Entry> kept;
  for (const auto& e : entries) {
    const bool mine = e.owner == own_stamp();
    if (mine ? !own : still_running(e.owner)) {
      kept.push_back(e);
      continue;
    }
    end_process_tree(e.process);
  }
  if (kept.size() != entries.size()) (void)write_entries(file_, kept);
}

}  // namespace pexil::platform
