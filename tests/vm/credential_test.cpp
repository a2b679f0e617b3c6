/*
 * Checks how a device credential is made, kept and replaced, against an in-memory store that
 * stands in for the platform's. The fixture installs the store before each test and detaches it
 * afterwards, before the store itself is destroyed. Entries are keyed by account and machine, so
 * the tests can plant a value, call device_credential and compare its result with what the store
 * then holds. The last argument asks for a renewal even when a usable value is stored.
 */
#include <gtest/gtest.h>

#include "pexil/api/session.hpp"
#include "pexil/app/util.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/vm/credential.hpp"

namespace pexil::vm {
namespace {

class Credential : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_credential_store(&store); }
  void TearDown() override { platform::set_credential_store(nullptr); }
  std::optional<std::string> stored() { return store.peek("PEXIL", "credential:a@b.c:vm1"); }
  platform::MemoryCredentialStore store;
};

TEST_F(Credential, MadeOnceThenReused) {
  auto c = device_credential("a@b.c", "vm1", false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(app::is_uuid_v4(*c));
  EXPECT_EQ(stored(), *c);
  EXPECT_EQ(device_credential("a@b.c", "vm1", false), *c);
  // Another account gives the same machine its own credential.
  auto other = device_credential("x@y.z", "vm1", false);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *c);
}

TEST_F(Credential, StoredValuesAreCheckedAndRenewReplaces) {
  const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  ASSERT_TRUE(store.write("PEXIL", "credential:a@b.c:vm1", upper));
  EXPECT_EQ(device_credential("a@b.c", "vm1", false), upper);  // reused unchanged
  auto renewed = device_credential("a@b.c", "vm1", true);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, upper);
  EXPECT_EQ(stored(), *renewed);
  // A well-formed UUID is not enough: the third group starts with 3 instead of 4, so the value is
  // replaced without a renewal being asked for.
  ASSERT_TRUE(store.write("PEXIL", "credential:a@b.c:vm1", "3f2504e0-4f89-31d3-9a0c-0305e82c3301"));  // version 3
  auto replaced = device_credential("a@b.c", "vm1", false);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, "3f2504e0-4f89-31d3-9a0c-0305e82c3301");
}

TEST_F(Credential, StoreFailures) {
  ASSERT_TRUE(store.write("PEXIL", "credential:a@b.c:vm1", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  store.fail_reads(true);  // unreadable counts as missing: a new one is made
  auto c = device_credential("a@b.c", "vm1", false);
  ASSERT_TRUE(c);
  EXPECT_NE(*c, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  store.fail_reads(false);
  // Only reads failed above, so the credential made there was stored. A renewal that cannot be
  // written returns an error, not a value that nobody kept.
  store.fail_writes(true);
  auto w = device_credential("a@b.c", "vm1", true);
  ASSERT_FALSE(w);
  EXPECT_EQ(stored(), *c);  // the old entry stays
}

TEST(DeviceName, LabelFirst) { EXPECT_EQ(device_name("工作机"), "Linux PC / 工作机"); }

}  // namespace
}  // namespace pexil::vm
