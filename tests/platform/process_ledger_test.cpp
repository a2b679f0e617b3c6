// Ending processes by their recorded stamps: what a client recorded and left behind, never a
// process that only shares a name, or one that has taken over a recorded id since.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/child_watch.hpp"
#include "../support/temp_folder.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/platform/process.hpp"

using namespace pexil;
namespace stdfs = std::filesystem;

namespace {

platform::ProcessStamp stamp_of(const proc::Child& c) {
  auto s = platform::process_stamp(static_cast<std::uint32_t>(c.pid()));
  EXPECT_TRUE(s);
  return s.value_or(platform::ProcessStamp{});
}

std::string line(const platform::ProcessStamp& p, const platform::ProcessStamp& owner) {
  return std::to_string(p.pid) + " " + p.started + " " + std::to_string(owner.pid) + " " + owner.started + "\n";
}

// The processes a ledger's text records, as "pid started", one per line: a search of the whole
// text would find a pid inside another process's start time.
std::vector<std::string> recorded(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string pid, started, rest;
  while (in >> pid >> started && std::getline(in, rest)) out.push_back(pid + " " + started);
  return out;
}

bool records(const std::string& text, const platform::ProcessStamp& p) {
  const auto all = recorded(text);
  return std::find(all.begin(), all.end(), std::to_string(p.pid) + " " + p.started) != all.end();
}

}  // namespace

TEST(ProcessStamp, TellsAProcessFromALaterOneWithItsId) {
  auto child = test::long_child();
  const auto stamp = stamp_of(child);
  EXPECT_TRUE(platform::still_running(stamp));
  auto later = stamp;
  later.started += "1";  // the same id, started at another moment
  EXPECT_FALSE(platform::still_running(later));
  platform::end_process_tree(later);
  EXPECT_TRUE(test::untouched(child));
  platform::end_process_tree(stamp);
  EXPECT_TRUE(test::ends_killed(child));
  EXPECT_FALSE(platform::still_running(stamp));
}

// The start-up sweep ends what an ended client left; the exit also ends this client's own.
// Another client's processes, a process nobody recorded and a process that took over a
// recorded id stay.
TEST(ProcessLedger, EndsOnlyWhatTheRecordingClientLeftBehind) {
  test::TempFolder dir("pexil-ledger");
  const stdfs::path file = dir.path() / "ledger" / "cores.txt";
  platform::ProcessLedger ledger(file);
  auto ended_client = test::long_child();
  const auto ended_owner = stamp_of(ended_client);
  test::end_child(ended_client);
  auto live_client = test::long_child();
  auto left = test::long_child(), others = test::long_child(), mine = test::long_child(), stranger = test::long_child();
  const auto left_stamp = stamp_of(left), mine_stamp = stamp_of(mine);
  auto reused = stamp_of(stranger);
  reused.started += "1";
  ASSERT_TRUE(pexil::fs::create_dirs(file.parent_path()));
  std::ofstream(file) << line(left_stamp, ended_owner) << line(stamp_of(others), stamp_of(live_client))
                      << line(reused, ended_owner);
  ASSERT_TRUE(ledger.add(static_cast<std::uint32_t>(mine.pid())));
  EXPECT_FALSE(ledger.add(0));

  ledger.end_recorded(false);
  EXPECT_TRUE(test::ends_killed(left));
  for (auto* c : {&others, &mine, &stranger, &live_client}) EXPECT_TRUE(test::untouched(*c)) << c->pid();
  auto kept = pexil::fs::read_file(file);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(records(*kept, left_stamp)) << *kept;
  EXPECT_FALSE(records(*kept, reused)) << *kept;
  EXPECT_TRUE(records(*kept, mine_stamp)) << *kept;

  ledger.end_recorded(true);
  EXPECT_TRUE(test::ends_killed(mine));
  for (auto* c : {&others, &stranger, &live_client}) EXPECT_TRUE(test::untouched(*c)) << c->pid();
  EXPECT_EQ(pexil::fs::read_file(file).value_or(""), line(stamp_of(others), stamp_of(live_client)));

  // A process that ended by itself leaves the ledger as the client saw it end.
  ASSERT_TRUE(ledger.add(static_cast<std::uint32_t>(stranger.pid())));
  ledger.remove(static_cast<std::uint32_t>(stranger.pid()));
  EXPECT_EQ(pexil::fs::read_file(file).value_or(""), line(stamp_of(others), stamp_of(live_client)));
  for (auto* c : {&others, &stranger, &live_client}) test::end_child(*c);
  // Once the last client is gone, its processes are leftovers too; then the file goes.
  ledger.end_recorded(false);
  EXPECT_FALSE(stdfs::exists(file));
}
