// Configuration codes: extraction, every check of the decoding, the cache boot.json and
// the address and source rules. Codes are made by sim/service/make_code.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api_fixture.hpp"
#include "pexil/api/bootstrap.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "sim_service.hpp"

using namespace pexil;
using namespace pexil::test;
using api::bootstrap::decode_code;

namespace {

// Full text of the refusal: code, bar, message. Comparing the whole text makes sure that different
// defects cannot be told apart by the message.
const std::string kSig = "BOOT_SIGNATURE|配置码无效：可能复制不完整，或者不是官方发的";

// Each list entry gets an option of its own: code_for(3, {"x", "y"}) passes --seq 3 --api x --api
// y.
std::string code_for(int seq, std::vector<std::string> api = {"https://a.example.test"}, std::vector<std::string> src = {}) {
  std::vector<std::string> args = {"--seq", std::to_string(seq)};
  for (auto& a : api) args.insert(args.end(), {"--api", a});
  for (auto& s : src) args.insert(args.end(), {"--src", s});
  return make_code(args);
}

class Codes : public ApiTest {
 protected:
  // Success becomes the word "accepted", so one string comparison covers both outcomes and a
  // failing test prints what came back.
  std::string decode_error(const std::string& text) {
    auto r = decode_code(text, service().settings().trusted_keys);
    return r ? std::string("accepted") : r.error().text();
  }
};

}  // namespace

TEST_F(Codes, FoundInsideLongerTextsWrappedQuotedOrEscaped) {
  // The lists mix good and bad entries on purpose. Blanks and trailing slashes around an address
  // are trimmed, and plain http is dropped. Of the sources, "npm:Bad" falls for its capital and
  // "dns:nodot" for its missing dot. What remains keeps its order, and the sources also keep their
  // spelling, capitals and final slash included.
  std::string code = code_for(3, {" https://a.example.test// ", "http://plain.example.test", "https://b.example.test"},
                              {"dns:Boot.Example.test", "npm:@pexil/boot", "npm:Bad", "dns:nodot", "https://f.test/x/"});
  auto p = decode_code("请使用配置码：" + code + "。谢谢", service().settings().trusted_keys);
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_EQ(p->seq, 3);
  EXPECT_EQ(p->api, (std::vector<std::string>{"https://a.example.test", "https://b.example.test"}));
  EXPECT_EQ(p->src, (std::vector<std::string>{"dns:Boot.Example.test", "npm:@pexil/boot", "https://f.test/x/"}));

  // Breaks the code after 40 and 80 characters with line ends, blanks, a tab and a quote. The
  // escaped form below puts a backslash and a newline after character 50. Extraction has to remove
  // all of these and return the code exactly, or the signature would no longer fit.
  std::string wrapped = code.substr(0, 40) + "\r\n  " + code.substr(40, 40) + "\t\"" + code.substr(80);
  std::string escaped = "{\"code\":\"" + code.substr(0, 50) + "\\\n" + code.substr(50) + "\"}";
  for (const auto& t : {wrapped, "\"" + code + "\"", escaped, code + "=", code + ".pexil1.zzz"}) {
    EXPECT_EQ(api::bootstrap::extract_code(t), code) << t;
    EXPECT_TRUE(decode_code(t, service().settings().trusted_keys)) << t;
  }
  // Only the first prefix is used.
  EXPECT_EQ(decode_error("pexil1.AAAA " + code), kSig);
  EXPECT_EQ(decode_error("no code here"), "BOOT_NOT_FOUND|没有找到配置码（应该以 pexil1. 开头）");
}

TEST_F(Codes, RefusedForEveryDefect) {
  std::string good = code_for(1);
  std::string flipped = good;
  // Index 30 lies behind the seven characters of "pexil1.", so the encoded data changes and not
  // the prefix. Choosing between A and B guarantees a real change that is still in the alphabet.
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  std::string short81 = "pexil1." + api::bootstrap::base64url_encode(std::string(81, 'x'));
  // Fills up to 4097 characters, one past the limit. The size is unsigned, so the subtraction
  // needs a good code of at most 4097 characters.
  std::string long_code = good + std::string(4097 - good.size(), 'A');
  // 89 bytes take 119 characters; the last one's low four bits are unused and must be 0.
  std::string nonzero_bits = "pexil1." + api::bootstrap::base64url_encode(std::string(89, 'x')).substr(0, 118) + "B";

  // Results come back in the order of these rows and are picked by index below, so a row inserted
  // in the middle shifts the later indices. Row 10 yields a key instead of a code, and row 11 is
  // the code that belongs to it.
  auto made = make_codes({
      {"--seq", "1", "--api", "https://a.test", "--mode", "bad-sig"},
      {"--seq", "1", "--api", "https://a.test", "--mode", "big-s"},
      {"--seq", "1", "--api", "https://a.test", "--mode", "small-r"},
      {"--json", R"({"v":2,"seq":1,"api":["https://a.test"]})"},
      {"--json", R"({"v":1,"seq":0,"api":["https://a.test"]})"},
      {"--json", R"({"v":-1,"seq":1,"api":["https://a.test"]})"},
      {"--json", R"({"v":1,"seq":1,"seq":2,"api":["https://a.test"]})"},
      {"--json", R"({"v":1,"seq":1,"api":["http://a.test"]})"},
      {"--json", R"({"v":1,"seq":1,"api":["HTTPS://a.test","https:///a","https://u@a.test","https://a b.test","https://"]})"},
      {"--json", R"({"v":1,"seq":1,"api":["https://a.test"]} x)"},
      {"--print-small-order-key"},
      {"--seq", "1", "--api", "https://a.test", "--mode", "small-order-key"},
  });
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"changed character", flipped},
      {"81 bytes", short81},
      {"longer than 4096 characters", long_code},
      {"length 4k+1", "pexil1." + std::string(121, 'A')},
      {"non-zero trailing bits", nonzero_bits},
      {"bad signature", made[0]},
      {"non-canonical S", made[1]},
      {"small-order R", made[2]},
      {"v 2", made[3]},
      {"seq 0", made[4]},
      {"v negative", made[5]},
      {"duplicate key", made[6]},
      {"only plain http", made[7]},
      {"bad api entries", made[8]},
      {"trailing text", made[9]},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), kSig) << c.name;
  // Pins the length, so that this case keeps testing the limit. The next check shows that the
  // unaltered code passes, which means the refusals of the codes derived from it come from the
  // alteration.
  EXPECT_EQ(long_code.size(), 4097u);
  EXPECT_EQ(decode_error(good), "accepted");

  // A small-order trusted key verifies nothing, even a signature that fits its equation.
  const auto& small_key = made[10];
  const auto& under_small = made[11];
  auto r = decode_code(under_small, {small_key});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kSig);
  // Keys are tried in order; an unusable one is skipped.
  EXPECT_TRUE(decode_code(good, {"not base64", "AAAA", test_public_key()}));
  // Without keys there is nothing to verify against, so even a good code is refused.
  EXPECT_FALSE(decode_code(good, {}));
}

// Surplus entries are cut off without refusing the code: of a0 to a19 the first sixteen stay,
// ending at a15, and of s0 to s39 the first 32, ending at s31.
TEST_F(Codes, ListsAreCutAtSixteenAddressesAndThirtyTwoSources) {
  std::vector<std::string> api, src;
  for (int i = 0; i < 20; ++i) api.push_back("https://a" + std::to_string(i) + ".test");
  for (int i = 0; i < 40; ++i) src.push_back("dns:s" + std::to_string(i) + ".test");
  auto p = decode_code(code_for(1, api, src), service().settings().trusted_keys);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->api.size(), 16u);
  EXPECT_EQ(p->api.back(), "https://a15.test");
  ASSERT_EQ(p->src.size(), 32u);
  EXPECT_EQ(p->src.back(), "dns:s31.test");
}

// The steps build on one another through the cache file: 5 is stored, another 5 and a 4 leave it
// alone, 7 replaces it, and after the file is damaged even 2 is taken.
TEST_F(Codes, CacheKeepsTheHighestSequence) {
  auto made = make_codes({{"--seq", "5", "--api", "https://five.test"},
                          {"--seq", "5", "--api", "https://other.test"},
                          {"--seq", "4", "--api", "https://a.test"},
                          {"--seq", "7", "--api", "https://seven.test/", "--api", "https://five.test"},
                          {"--seq", "2", "--api", "https://a.test"}});
  const auto& c5 = made[0];
  auto applied = service().apply_code("粘贴：" + c5 + " 完", api::bootstrap::kManualOrigin);
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_TRUE(applied->newer);
  auto file = pexil::fs::read_file(api::bootstrap::cache_path());
  ASSERT_TRUE(file);
  // The cache holds the extracted code without the pasted words around it, and the origin given to
  // apply_code().
  EXPECT_EQ(*file, "{\n  \"text\": \"" + c5 + "\",\n  \"from\": \"手动配置码\"\n}");
  EXPECT_EQ(log_lines("INFO", "boot").back(), "后台地址列表已更新（序号 5，来自 手动配置码）：https://five.test");

  // Same sequence: not newer, nothing written.
  auto again = service().apply_code(made[1], "dns:x.test");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newer);
  // The caller still gets the payload of the code just passed in, although the cache keeps the
  // earlier one.
  EXPECT_EQ(again->payload.api, std::vector<std::string>{"https://other.test"});
  EXPECT_EQ(*pexil::fs::read_file(api::bootstrap::cache_path()), *file);

  auto old = service().apply_code(made[2], "x");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "BOOT_OLD|这个配置码比本机已有的旧（4 < 5），不用它");

  const auto& c7 = made[3];
  ASSERT_TRUE(service().apply_code(c7, "https://srv.test"));
  auto cached = api::bootstrap::load_cache(service().settings());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->seq, 7);
  EXPECT_EQ(log_lines("INFO", "boot").back(),
            "后台地址列表已更新（序号 7，来自 https://srv.test）：https://seven.test、https://five.test");

  // An edited cache is ignored and the next valid code is taken whatever its sequence.
  std::string edited = *pexil::fs::read_file(api::bootstrap::cache_path());
  // The code starts at offset 13 of the file and its prefix takes seven characters, so index 20 is
  // the first character of the encoded data. The JSON stays well formed and it is the decoding
  // that refuses the cache.
  edited[20] = edited[20] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(pexil::fs::write_atomic(api::bootstrap::cache_path(), edited));
  EXPECT_FALSE(api::bootstrap::load_cache(service().settings()));
  auto low = service().apply_code(made[4], "x");
  ASSERT_TRUE(low);
  EXPECT_TRUE(low->newer);
  // Without "from" the cache reads; without "text" it does not.
  ASSERT_TRUE(pexil::fs::write_atomic(api::bootstrap::cache_path(), "{\"text\":\"" + c7 + "\"}"));
  EXPECT_EQ(api::bootstrap::load_cache(service().settings())->seq, 7);
  ASSERT_TRUE(pexil::fs::write_atomic(api::bootstrap::cache_path(), "{\"from\":\"x\"}"));
  EXPECT_FALSE(api::bootstrap::load_cache(service().settings()));
}

// Runs 36 threads, three for each of the 12 codes. Their results are ignored because a lower code
// may rightly be refused. If comparing and writing were not one step, a thread with a low sequence
// could overwrite 12 after its check.
TEST_F(Codes, ConcurrentApplicationsNeverLowerTheSequence) {
  std::vector<std::vector<std::string>> args;
  for (int seq = 1; seq <= 12; ++seq) args.push_back({"--seq", std::to_string(seq), "--api", "https://a.test"});
  auto codes = make_codes(args);
  std::vector<std::thread> threads;
  for (int round = 0; round < 3; ++round)
    for (const auto& c : codes) threads.emplace_back([this, c] { (void)service().apply_code(c, "t"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(api::bootstrap::load_cache(service().settings())->seq, 12);
}

TEST_F(Codes, AddressAndSourceRules) {
  // The two flags are separate because an https address also serves as a source, while dns: and
  // npm: entries are sources only. The scheme is case-sensitive, and the wide space U+3000 is
  // refused inside a host.
  struct Case {
    const char* entry;
    bool address;
    bool source;
  } cases[] = {
      {"https://a.test", true, true},
      {"https://a.test/", true, true},
      {"https://", false, false},
      {"https://x", true, true},
      {"https:///a", false, false},
      {"HTTPS://a.test", false, false},
      {"https://u@a.test", false, false},
      {"https://a\u3000b.test", false, false},
      {"dns:Boot.Example-1.test", false, true},
      {"dns:nodot", false, false},
      {"dns:", false, false},
      {"dns:a_b.test", false, false},
      {"npm:@scope/pkg.name_1", false, true},
      {"npm:Pkg", false, false},
      {"npm:", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::bootstrap::passes_address_rule(c.entry), c.address) << c.entry;
    EXPECT_EQ(api::bootstrap::passes_source_rule(c.entry), c.source) << c.entry;
  }
  // Boundary pairs, counted behind the prefix: a DNS name of 253 characters passes (251 plus ".b")
  // and one of 254 fails; an npm name of 213 passes and one of 214 fails.
  EXPECT_TRUE(api::bootstrap::passes_source_rule("dns:" + std::string(251, 'a') + ".b"));
  EXPECT_FALSE(api::bootstrap::passes_source_rule("dns:" + std::string(252, 'a') + ".b"));
  EXPECT_TRUE(api::bootstrap::passes_source_rule("npm:" + std::string(213, 'a')));
  EXPECT_FALSE(api::bootstrap::passes_source_rule("npm:" + std::string(214, 'a')));

  std::vector<std::string> list;
  for (const char* u : {" https://A.test// ", "https://a.TEST", "", "https://b.test/"}) api::bootstrap::push_unique(list, u);
  EXPECT_EQ(list, (std::vector<std::string>{"https://A.test", "https://b.test"}));
}

TEST_F(Codes, SavedServerUrlChangesOnlyAnAddressAlreadySaved) {
  auto s = service().session_client("https://old.test");
  ASSERT_TRUE(s);
  // With no saved address the session moves, but no state file is created.
  rt::block_on(service().save_server_url(*s, "https://new.test/"));
  EXPECT_EQ((*s)->base(), "https://new.test");
  EXPECT_FALSE(std::filesystem::exists(app::state_path()));

  app::State st;
  st.server_url = "https://old.test";
  st.email = "a@b";
  ASSERT_TRUE(test::put_state(machine_store(), st));
  // Now an address is saved, so it is replaced although the session already uses the new one. The
  // state keeps the final slash as given, while base() drops it.
  rt::block_on(service().save_server_url(*s, "https://new.test/"));
  EXPECT_EQ(machine_store().state().server_url, "https://new.test/");
}
