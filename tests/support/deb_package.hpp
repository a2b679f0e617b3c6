#pragma once
// Small Debian packages for the tests, built with dpkg-deb: what the service's signed packages
// are on this platform (VirtualBox, the client's own release).
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/process.hpp"

namespace pexil::test {

struct DebEntry {
  std::string path;                      // inside the installed tree, without the leading "/"
  std::string text;                      // a file's content
  bool executable = false;
  std::optional<std::string> link_to;    // a symbolic link instead of a file
};

// Builds `out` from the entries; returns dpkg-deb's error output on failure ("" when built).
// `control` adds lines to its control file ("Conflicts: …\n").
inline std::string make_deb(const std::filesystem::path& out, const std::string& name, const std::string& version,
                            const std::vector<DebEntry>& entries, const std::string& control = "") {
  namespace fs = std::filesystem;
  const fs::path tree = out.string() + ".tree";
  fs::remove_all(tree);
  fs::create_directories(tree / "DEBIAN");
  std::ofstream(tree / "DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                         << "\nArchitecture: all\nMaintainer: tests <tests@localhost>\n"
                                            "Description: a package for the tests\n"
                                         << control;
  for (const auto& e : entries) {
    const auto p = tree / e.path;
    fs::create_directories(p.parent_path());
    if (e.link_to) {
      fs::create_symlink(*e.link_to, p);
      continue;
    }
    std::ofstream(p, std::ios::binary) << e.text;
    fs::permissions(p, e.executable ? fs::perms(0755) : fs::perms(0644));
  }
  fs::permissions(tree, fs::perms(0755));
  fs::permissions(tree / "DEBIAN", fs::perms(0755));
  auto r = proc::run({.program = "dpkg-deb", .args = {"--build", "--root-owner-group", tree.string(), out.string()}});
  fs::remove_all(tree);
  if (!r) return r.error().chain();
  return r->exit_code == 0 ? std::string() : r->err;
}

}  // namespace pexil::test
