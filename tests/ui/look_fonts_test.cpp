// The installed-font list: name and language selection, hidden and nameless faces, the
// monospace merge, collections, folder walking and the byte order of the result.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "font_fixture.hpp"
#include "../support/command.hpp"
#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/base/json.hpp"
#include "pexil/look/look.hpp"

namespace pexil::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kEnUs = 0x0409, kZhCn = 0x0804, kZhTw = 0x0404, kZhMo = 0x1404, kDeDe = 0x0407;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class Fonts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pexil-fonts-XXXXXX";
    root = ::mkdtemp(tmpl);
    dir = root / "fonts";
    // Latin names sort before lower case and Chinese; the Chinese name is the local one.
    write(dir / "zeta.ttf", make_font({{family("Zeta Sans")}}));
    write(dir / "ALPHA.TTF", make_font({{family("alpha mono")}, true}));
    write(dir / "han.otf", make_font({{family("思源测试", kZhCn), family("Source Han Test", kEnUs), family("Quelle", kDeDe)}}));
    write(dir / "tw.ttf", make_font({{family("Taiwan Test", kEnUs), family("台湾測試", kZhTw)}}));
    // Macao SAR is not among the Chinese names: name and local stay the same.
    write(dir / "sub/dir/macao.ttf", make_font({{family("澳门字体", kZhMo)}}));
    write(dir / "hidden.ttf", make_font({{family(".Hidden UI")}}));
    write(dir / "nameless.ttf", make_font({{NameRecord{3, 1, kEnUs, 4, "Full Name Only"}}}));
    // The typographic family groups faces; the plain family name is its fallback.
    write(dir / "grouped.ttf", make_font({{family("Grouped Bold"), family("Grouped", kEnUs, 16)}}));
    write(dir / "mac.ttf", make_font({{NameRecord{1, 0, 0, 1, "Mac Only"}}}));
    // One family in two faces of a collection, only the second monospaced.
    write(dir / "split.ttc", make_collection({{{family("Split Family")}, false}, {{family("Split Family")}, true}}));
    // The first face seen keeps its local name.
    write(dir / "dup-a.ttf", make_font({{family("Dup"), family("甲", kZhCn)}}));
    write(dir / "dup-b.ttf", make_font({{family("Dup"), family("乙", kZhCn)}}));
    write(dir / "broken.ttf", "not a font at all");
    write(dir / "ignored.woff2", make_font({{family("Woff Font")}}));
  }
  void TearDown() override {
    ::unsetenv("FONTCONFIG_FILE");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  fs::path dir;
};

TEST_F(Fonts, FacesCarryEveryFamilyNameWithItsLanguage) {
  auto faces = look::read_font_faces({dir});
  ASSERT_TRUE(faces) << faces.error().chain();
  // 13 font files: one is broken, one is a collection of two faces; the woff2 is no font file here.
  ASSERT_EQ(faces->size(), 13u);
  // Folder order, then path order ("ALPHA.TTF" before the rest by its upper-case bytes).
  EXPECT_EQ((*faces)[0].families, (std::vector<std::pair<std::string, std::string>>{{"alpha mono", "en-US"}}));
  EXPECT_TRUE((*faces)[0].mono);
  bool han = false;
  for (const auto& f : *faces) {
    if (!f.families.empty() && f.families.front().first == "思源测试") {
      han = true;
      EXPECT_EQ(f.families, (std::vector<std::pair<std::string, std::string>>{
                                {"思源测试", "zh-CN"}, {"Source Han Test", "en-US"}, {"Quelle", ""}}));
      EXPECT_FALSE(f.mono);
    }
  }
  EXPECT_TRUE(han);
}

TEST_F(Fonts, FamiliesAreNamedMergedAndSortedAsBytes) {
  auto faces = look::read_font_faces({dir, root / "missing", dir / "sub"});
  ASSERT_TRUE(faces) << faces.error().chain();
  auto list = look::font_families(*faces);
  std::vector<look::FontInfo> want = {
      {"甲", false, "Dup"},
      {"Grouped", false, "Grouped"},
      {"Mac Only", false, "Mac Only"},
      {"思源测试", false, "Source Han Test"},
      {"Split Family", true, "Split Family"},
      {"台湾測試", false, "Taiwan Test"},
      {"Zeta Sans", false, "Zeta Sans"},
      {"alpha mono", true, "alpha mono"},
      {"澳门字体", false, "澳门字体"},
  };
  EXPECT_EQ(list, want);
}

TEST_F(Fonts, MergeRulesOnFacesInDatabaseOrder) {
  using F = look::FontFace;
  std::vector<F> faces = {
      F{{{"Mixed", "en-US"}, {"混合", "zh-HK"}}, false},
      F{{{"混合二", "zh-SG"}, {"Mixed", "en-US"}}, true},
      F{{}, true},
      F{{{"", "en-US"}}, true},
      F{{{"Deutsch", ""}, {"English", "en-US"}}, false},
      F{{{"新加坡", "zh-SG"}}, false},
  };
  EXPECT_EQ(look::font_families(faces), (std::vector<look::FontInfo>{
                                          {"English", false, "English"},
                                          {"混合", true, "Mixed"},
                                          {"新加坡", false, "新加坡"},
                                      }));
}

TEST_F(Fonts, CommandReadsTheConfiguredFoldersOffTheMainThread) {
  const fs::path conf = root / "fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n  <dir>"
                      << dir.string() << "</dir>\n  <cachedir>" << (root / "cache").string() << "</cachedir>\n</fontconfig>\n";
  ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  auto dirs = look::font_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(fs::path(dirs[0]), dir);

  // The command through the subsystem's object (it asks nothing of the service here).
  DataDir dir;
  look::Look look(dir.api());
  cmd::Registry registry;
  look.bind(registry);
  app::AppState state;
  FakeHandle app;
  auto r = run_command(registry, state, app, "system_fonts");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->is_array());
  ASSERT_EQ(r->size(), 9u);
  EXPECT_EQ(json::dump((*r)[3]), R"({"local":"思源测试","mono":false,"name":"Source Han Test"})");
  EXPECT_EQ(json::dump(r->back()), R"({"local":"澳门字体","mono":false,"name":"澳门字体"})");
}

}  // namespace
}  // namespace pexil::test
