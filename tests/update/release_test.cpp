// Version comparison with the running client, the newer-client offer and the release
// signature against the test key (signatures made by sim/service/sign_release.py).
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "pexil/api/release.hpp"
#include "pexil/base/json.hpp"
#include "pexil/update/autoupdate.hpp"
#include "sim_service.hpp"

namespace pexil {
namespace {

TEST(Version, ComparedWithTheRunningOne) {
  // Twenty-five nines do not fit 64 bits, and such a component counts as 0: "1." plus the nines is
  // {1, 0} and still newer than 0.2.47, while the nines plus ".0" is {0, 0} and is not.
  const std::string nines(25, '9');
  // The expectations assume a running version of 0.2.47, so they must move with the build's
  // version. Surrounding blanks, the ideographic space included, and lower-case leading v's are
  // dropped; a capital V is not, so "V1.0" reads as {0, 0}. Shorter versions are padded with
  // zeros, which makes "0.2.47." equal to 0.2.47.
  struct Case {
    std::string v;
    bool newer;
  } cases[] = {
      {"0.2.48", true}, {"v0.2.48", true}, {" \t0.2.48\n", true}, {"\u30000.2.48\u3000", true}, {"0.3", true},
      {"1", true}, {"0.2.47.1", true}, {"0.2.100", true}, {"0.10", true}, {"vv0.3", true},
      {"0.2.48rc1", true}, {"V0.2.48", true}, {"0.2.18446744073709551615", true}, {"1." + nines, true},
      {"0.2.47", false}, {"v0.2.47", false}, {"0.2.47.0", false}, {"0.2.46.9", false}, {"0.2", false},
      {"0.2.47-beta", false}, {"", false}, {"V1.0", false}, {"0.2.rc1", false}, {"0.2.18446744073709551616", false},
      {nines + ".0", false}, {"0..48", false}, {"0.2.47.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::is_newer_than_running(c.v), c.newer) << c.v;
  // Each component gives its leading digits, or 0 without any: "1" is 1, the empty one 0, "2x" 2
  // and "rc1" 0. Empty text still yields one component.
  EXPECT_EQ(update::parse_version("v1..2x.rc1"), (std::vector<std::uint64_t>{1, 0, 2, 0}));
  EXPECT_EQ(update::parse_version(""), (std::vector<std::uint64_t>{0}));
}

TEST(Version, NewerClientOffer) {
  api::Asset a;
  a.version = "0.2.48";
  a.notes = "修复若干问题";
  a.size = 123456789;
  EXPECT_FALSE(update::newer_client(std::nullopt));
  // Blanks and the leading v do not make a version newer: this one equals the running 0.2.47, so
  // there is no offer.
  auto same = a;
  same.version = " v0.2.47 ";
  EXPECT_FALSE(update::newer_client(same));
  auto n = update::newer_client(a);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->asset.version, "0.2.48");
  // The last field is the running version, which the offer carries beside the new one.
  EXPECT_EQ(n->offer, (update::UpdateOffer{"0.2.48", "修复若干问题", 123456789, "0.2.47"}));
}

class ReleaseSignature : public test::ApiTest {
 protected:
  static json::Value entry() {
    return {{"version", "7.2.20"},
            {"url", "https://files.example.test/VirtualBox-7.2.20.deb"},
            {"sha256", "8a32dd467cb9778402c72f740037af9e17281ea2fd8fd41a685b216be969d1f1"},
            {"size", 123456789},
            {"arch", "x86_64"},
            {"build", "175154"}};
  }
  // The signature is a parameter of its own so that a case can pair one entry with a signature
  // made for another. Only arch and build may be missing from the entry; they become empty
  // strings.
  static api::Asset asset(const json::Value& e, std::optional<std::string> signature) {
    api::Asset a;
    a.version = e["version"].get<std::string>();
    a.url = e["url"].get<std::string>();
    a.sha256 = e["sha256"].get<std::string>();
    a.size = e["size"].get<std::uint64_t>();
    a.arch = e.value("arch", "");
    a.build = e.value("build", "");
    a.signature = std::move(signature);
    return a;
  }
};

TEST_F(ReleaseSignature, SignedTextHasSevenLines) {
  // The digest is put into lower case before signing, and an empty build keeps its line, so the
  // text has the same seven lines either way. Signer and client must agree on it byte for byte,
  // the final line feed included.
  auto a = asset(entry(), std::nullopt);
  a.sha256 = "ABCdef";
  a.build.clear();
  EXPECT_EQ(update::signed_release_text("image", a),
            "PEXIL-RELEASE-v1\nkind=image\nversion=7.2.20\nbuild=\narch=x86_64\nsha256=abcdef\nsize=123456789\n");
  EXPECT_EQ(update::kReleaseLabel.size(), 16u);
}

TEST_F(ReleaseSignature, RefusalsAndAcceptances) {
  const std::string missing = "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载";
  const std::string invalid = "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载";
  const auto e = entry();
  auto no_build = e;
  no_build.erase("build");
  // The order matters, as the table below picks signatures by index: 0 is the good one, 1 signs
  // the entry without a build, and 2 to 4 are a byte short, a byte long and damaged.
  const auto sigs = test::sign_releases({{"virtualbox", e},
                                            {"virtualbox", no_build},
                                            {"virtualbox", e, "short"},
                                            {"virtualbox", e, "long"},
                                            {"virtualbox", e, "bad-sig"}});
  const auto& good = sigs[0];
  auto upper = e;
  upper["sha256"] = "8A32DD467CB9778402C72F740037AF9E17281EA2FD8FD41A685B216BE969D1F1";
  auto bigger = e;
  bigger["size"] = 123456790;

  // Cases that leave out kind and want are expected to verify. Blank text counts as a missing
  // signature, whereas text that is present but does not decode to 64 matching bytes counts as an
  // invalid one. Since 64 bytes encode to 88 characters ending in "==", cutting two removes just
  // the padding, and that alone is refused.
  struct Case {
    const char* what;
    json::Value manifest;                // what the client reads
    std::optional<std::string> signature;
    std::string kind = "virtualbox";
    std::string want;                    // empty: valid
  } cases[] = {
      {"valid", e, good},
      {"blanks and a line feed around it", e, "  " + good + "\r\n"},
      {"trailing line feed", e, good + "\n"},
      {"capital digest in the manifest", upper, good},
      {"no build: signs build=", no_build, sigs[1]},
      {"absent", e, std::nullopt, "virtualbox", missing},
      {"empty", e, "", "virtualbox", missing},
      {"only spaces", e, "   ", "virtualbox", missing},
      {"only a line feed", e, "\n", "virtualbox", missing},
      {"63 bytes", e, sigs[2], "virtualbox", invalid},
      {"65 bytes", e, sigs[3], "virtualbox", invalid},
      {"one bit flipped", e, sigs[4], "virtualbox", invalid},
      {"not base64", e, "@@@@", "virtualbox", invalid},
      {"padding left out", e, good.substr(0, good.size() - 2), "virtualbox", invalid},
      {"url alphabet", e, "-" + good.substr(1), "virtualbox", invalid},
      {"tampered size", bigger, good, "virtualbox", invalid},
      {"another kind", e, good, "image", invalid},
      {"no build where one was signed", no_build, good, "virtualbox", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The kind is part of the signed text, so a good signature for "virtualbox" fails when checked
    // as "image".
    auto r = update::verify_release_signature(c.kind, asset(c.manifest, c.signature), service().settings().trusted_keys);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }

  // One log line each, tag `release`.
  auto infos = test::log_lines("INFO", "release");
  auto errors = test::log_lines("ERROR", "release");
  // The first five cases are the valid ones; a new valid case changes both this count and the 5
  // subtracted below.
  EXPECT_EQ(infos.size(), 5u);
  EXPECT_EQ(errors.size(), std::size(cases) - 5);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.front(), "virtualbox 7.2.20 发布签名有效");
  ASSERT_FALSE(errors.empty());
  // The first refusal in the table is the absent signature, hence the message for a missing one.
  EXPECT_EQ(errors.front(), "virtualbox 7.2.20：" + missing);
}

TEST_F(ReleaseSignature, OnlyTheReleaseKeyVerifies) {
  const auto e = entry();
  // Signed once, outside the loop, so that the trusted keys are all that differs between the
  // cases.
  const auto a = asset(e, test::sign_release("image", e));
  const std::string other = test::make_code({"--seed-hex", std::string(64, '1'), "--print-public-key"});
  const std::string small_order = test::make_code({"--print-small-order-key"});
  // One matching key in the list is enough, wherever it stands. A foreign key, a small-order key,
  // a text too short to be a key and an empty list all refuse the release.
  struct Case {
    std::vector<std::string> keys;
    bool ok;
  } cases[] = {
      {{test::test_public_key()}, true},
      {{other, test::test_public_key()}, true},
      {{other}, false},
      {{small_order}, false},
      {{"AAAA"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto s = base_settings();
    s.trusted_keys = c.keys;
    apply(s);
    auto r = update::verify_release_signature("image", a, service().settings().trusted_keys);
    EXPECT_EQ(bool(r), c.ok) << c.keys.size();
    if (!r) {
      // A problem with the keys is reported just like a bad signature; the caller cannot tell the
      // two apart.
      EXPECT_EQ(r.error().text(), "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载");
    }
  }
}

TEST_F(ReleaseSignature, TheCheckTheDownloadsAreHandedIsTheSignatureCheck) {
  const auto e = entry();
  update::SignatureCheck signature_check(service());
  // Called through the interface, so this covers the override and the way the check gets its keys
  // from the service, as no key list is passed here.
  const api::ReleaseCheck& check = signature_check;
  EXPECT_TRUE(check.verify("image", asset(e, test::sign_release("image", e))));
  EXPECT_EQ(check.verify("image", asset(e, std::nullopt)).error().text(),
            "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载");
  // The signature itself is good but was made for "image", so the kind given to verify must reach
  // the signed text.
  EXPECT_EQ(check.verify("virtualbox", asset(e, test::sign_release("image", e))).error().text(),
            "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载");
}

}  // namespace
}  // namespace pexil
