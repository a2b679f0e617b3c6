// Several test programs share one executable (pexil_test's PROGRAM): compiling their sources
// together parses the heavy headers once per batch instead of once per program. Each CTest
// entry still runs in a process of its own and names its sources with --pexil_sources=a,b;
// only the tests defined in those files run.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pexil::test {

// After InitGoogleTest. Returns false (with a message) when the selection holds no test, so
// a mistyped or emptied entry fails instead of passing with nothing run. Without the option
// every test of the executable runs. A --gtest_filter given as well still applies.
inline bool select_sources(int argc, char** argv) {
  constexpr std::string_view kOption = "--pexil_sources=";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kOption)) continue;
    arg.remove_prefix(kOption.size());
    while (!arg.empty()) {
      const auto comma = arg.find(',');
      files.emplace_back(arg.substr(0, comma));
      arg = comma == std::string_view::npos ? std::string_view{} : arg.substr(comma + 1);
    }
  }
  if (files.empty()) return true;
  // Source paths are given from the tree's root; the compiler records them whole.
  const auto chosen = [&](std::string_view file) {
    for (const auto& f : files)
      if (file == f || (file.ends_with(f) && file[file.size() - f.size() - 1] == '/')) return true;
    return false;
  };
  // The tests left out, a whole suite at a time where none of its tests is chosen: the filter
  // stays short enough to read in the run's output.
  std::string excluded;
  const auto exclude = [&](const std::string& pattern) {
    excluded += excluded.empty() ? "" : ":";
    excluded += pattern;
  };
  int selected = 0;
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    std::vector<std::string> out;
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* test = suite->GetTestInfo(j);
      if (chosen(test->file()))
        ++selected;
      else
        out.push_back(std::string(suite->name()) + "." + test->name());
    }
    if (out.size() == static_cast<size_t>(suite->total_test_count()))
      exclude(std::string(suite->name()) + ".*");
    else
      for (const auto& name : out) exclude(name);
  }
  if (selected == 0) {
    std::fprintf(stderr, "no test is defined in the sources named by --pexil_sources\n");
    return false;
  }
  if (excluded.empty()) return true;
  // The filter's negative part follows its first '-'.
  std::string filter = GTEST_FLAG_GET(filter);
  filter += filter.find('-') == std::string::npos ? "-" : ":";
  GTEST_FLAG_SET(filter, filter + excluded);
  return true;
}

}  // namespace pexil::test
