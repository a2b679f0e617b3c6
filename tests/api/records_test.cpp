// Strict and loose reading of the service records, with the reader's exact messages.
#include <gtest/gtest.h>

#include "pexil/api/calls.hpp"
#include "pexil/api/records.hpp"
#include "pexil/api/session.hpp"

using namespace pexil;
using namespace pexil::api;

namespace {

// Gives the whole error chain as text, or the word "accepted" when the body reads. A body that
// should be refused but is not then fails as a plain text mismatch, without asking a successful
// result for its error.
template <class T>
std::string refusal(std::string_view body) {
  auto r = json::read<T>(body);
  return r ? std::string("accepted") : r.error().chain();
}

// Goes through read_device_reply and not json::read, so the expected texts in the DeviceReply
// tests are those of the reader that registration replies pass through.
std::string device_refusal(std::string_view body) {
  auto r = read_device_reply(body);
  return r ? std::string("accepted") : r.error().chain();
}

// A registration reply around a config object text.
std::string reply_with(const std::string& config) { return R"({"device_id":"d1","config":)" + config + "}"; }
// A complete server entry with no region. Its 102 characters count towards the columns expected in
// StrictCoreRefusesWithExactMessages, so changing any value's length here shifts those numbers.
const std::string kGw =
    R"({"host":"h","port":443,"flow":"f","sni":"s","public_key":"pk","short_id":"sid","fingerprint":"chrome"})";
// The extra text must begin with a comma, because it lands straight after the servers array. What
// precedes it takes 169 columns (27 from reply_with, 39 up to the opening bracket, 102 for kGw, 1
// for the closing bracket), so `,"exit":null` ends at 169 + 12 = 181, the column its refusal
// names.
std::string config_with(const std::string& extra) {
  return reply_with(R"({"protocol":"vless-reality","servers":[)" + kGw + "]" + extra + "}");
}

}  // namespace

// Covers the three ways to leave auto_renew on or turn it off: with capabilities absent or an
// empty object it stays true, and an explicit false is respected. A null in place of the object is
// refused and does not count as absent.
TEST(MeRecord, ReadsDefaultsAndRefusesBadMembers) {
  auto me = json::read<Me>(R"({"email":"a@b","vm_count":2,"device_count":1})");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->user_id, 0);
  EXPECT_TRUE(me->capabilities.auto_renew);
  // user_id is signed, so -5 is kept, while the counts beside it refuse negatives. The unknown
  // member "x" is skipped even though its value is an array.
  auto neg = json::read<Me>(R"({"user_id":-5,"email":"a@b","vm_count":2,"device_count":1,"capabilities":{},"x":[1]})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->user_id, -5);
  EXPECT_TRUE(neg->capabilities.auto_renew);
  auto off = json::read<Me>(R"({"email":"a","vm_count":0,"device_count":0,"capabilities":{"auto_renew":false}})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->capabilities.auto_renew);
  // Written back in declared order; the unknown member is gone.
  EXPECT_EQ(json::dump(json::to_value(*neg)),
            R"({"user_id":-5,"email":"a@b","vm_count":2,"device_count":1,"capabilities":{"auto_renew":true}})");

  // The columns follow the point where reading stops. A missing field is noticed at the closing
  // brace (31 in the first case), a wrong scalar at its last character (`-1` ends at 26), and a
  // duplicate at the end of the second key, before its value is read (20). 4294967296 is 2^32, one
  // more than a u32 holds.
  struct Case {
    const char* body;
    const char* msg;
  } cases[] = {
      {R"({"vm_count":1,"device_count":1})", "missing field `email` at line 1 column 31"},
      {R"({"email":"a","device_count":1})", "missing field `vm_count` at line 1 column 30"},
      {R"({"email":"a","vm_count":-1,"device_count":1})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"email":"a","vm_count":4294967296,"device_count":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"email":"a","vm_count":2.0,"device_count":1})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 27"},
      {R"({"email":"a","vm_count":1,"device_count":1,"capabilities":null})",
       "invalid type: null, expected struct Capabilities at line 1 column 62"},
      {R"({"email":"a","email":"b","vm_count":1,"device_count":1})", "duplicate field `email` at line 1 column 20"},
      {R"({"email":null,"vm_count":1,"device_count":1})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"email":"a","vm_count":1,"device_count":1} [])", "trailing characters at line 1 column 45"},
  };
  // The body is streamed as well, so a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(refusal<Me>(c.body), c.msg) << c.body;
}

TEST(BillingRecord, WholeListOrNothing) {
  // Blanks around the document are accepted, and an empty list is a valid answer. Leaving records
  // out altogether is not, as the "{}" case below shows; the announcement list is more lenient
  // there.
  auto empty = Billing::deserialize(R"( {"records":[]} )");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
  auto one = Billing::deserialize(
      R"({"records":[{"order_id":"o1","plan_name":"月付","quantity":1,"amount_cents":990,"paid_at":1700000000,"status":"paid","x":1}]})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->records.size(), 1u);
  EXPECT_EQ(one->records[0].amount_cents, 990u);
  EXPECT_EQ(json::dump(json::to_value(one->records[0])),
            R"({"order_id":"o1","plan_name":"月付","quantity":1,"amount_cents":990,"paid_at":1700000000,"status":"paid"})");

  // Does the work of refusal<T>, but through Billing::deserialize, the entry point under test
  // here.
  auto msg = [](std::string_view body) {
    auto r = Billing::deserialize(body);
    return r ? std::string("accepted") : r.error().chain();
  };
  EXPECT_EQ(msg("{}"), "missing field `records` at line 1 column 2");
  // The first record is sound and only the second has a negative amount, yet the entire reply is
  // refused. No shortened list comes back that could pass for the full history.
  EXPECT_EQ(msg(R"({"records":[{"order_id":"o","plan_name":"p","quantity":1,"amount_cents":1,"paid_at":1,"status":"s"},)"
                R"({"order_id":"o","plan_name":"p","quantity":1,"amount_cents":-1,"paid_at":1,"status":"s"}]})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 162");
}

// An announcement may leave out every member, and its audience then reads as "client". Absence is
// the only thing forgiven: a null body or a quoted id refuses the list it stands in.
TEST(AnnouncementRecord, DefaultsAndRefusals) {
  auto r = json::read<AnnouncementList>(R"({"announcements":[{},{"title":"t","level":"warning","audience":"vm","id":3,"personal":true,"extra":{}}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->announcements.size(), 2u);
  EXPECT_EQ(r->announcements[0], (Announcement{"", "", "", "client", 0, false}));
  EXPECT_EQ(r->announcements[1], (Announcement{"t", "", "warning", "vm", 3, true}));
  // Here a missing list reads as an empty one, where billing refuses the same body.
  EXPECT_TRUE(json::read<AnnouncementList>("{}")->announcements.empty());
  EXPECT_EQ(refusal<AnnouncementList>(R"({"announcements":[{"body":null}]})"),
            "invalid type: null, expected a string at line 1 column 30");
  EXPECT_EQ(refusal<AnnouncementList>(R"({"announcements":[{"id":"3"}]})"),
            "invalid type: string \"3\", expected i64 at line 1 column 27");
  // A wrong container is reported before its opening bracket is consumed, hence column 0. The
  // struct name in the message is R, so the expected text has to use that.
  EXPECT_EQ(refusal<AnnouncementList>("[]"), "invalid type: sequence, expected struct R at line 1 column 0");
}

// tokens_to_text and parse_tokens are a pair: what one writes the other must read back as an equal
// value, since the login is restored from this text.
TEST(TokensRecord, StoredTextRoundTrips) {
  Tokens t{"a", "r", 3600, 1700000000};
  EXPECT_EQ(tokens_to_text(t), R"({"access_token":"a","refresh_token":"r","expires_in":3600,"issued_at":1700000000})");
  EXPECT_EQ(parse_tokens(tokens_to_text(t)), t);
  // Member order does not matter and unknown members are skipped. The two time fields fall back to
  // 0 when absent, but null or a negative expires_in refuses the text.
  auto partial = parse_tokens(R"({"refresh_token":"r","access_token":"a","other":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (Tokens{"a", "r", 0, 0}));
  EXPECT_FALSE(parse_tokens(R"({"access_token":"a","refresh_token":"r","expires_in":null})"));
  EXPECT_FALSE(parse_tokens(R"({"access_token":"a","refresh_token":"r","expires_in":-1})"));
  EXPECT_EQ(parse_tokens("5").error().chain(), "invalid type: integer `5`, expected struct Tokens at line 1 column 1");
}

// The least a reply can hold: device_id, protocol and a servers array, which may be empty.
// Optional members must then read as absent and the flags as false, so callers can test them
// without knowing whether the service sent them.
TEST(DeviceReply, MinimalReplyReadsWithEveryDefault) {
  auto r = read_device_reply(R"({"device_id":"d","config":{"protocol":"vless-reality","servers":[]}})");
  ASSERT_TRUE(r) << r.error().chain();
  const auto& c = r->config;
  EXPECT_TRUE(c.servers.empty());
  EXPECT_EQ(c.exit.country, "");
  EXPECT_FALSE(c.exit.ip || c.exit.timezone || c.exit.locale || c.exit.dns);
  EXPECT_FALSE(c.profile_seed || c.wallpaper_url || c.sso_url || c.alt || c.exit_relay);
  EXPECT_FALSE(c.root_enabled || c.host_core);
  EXPECT_TRUE(c.airport.empty());
}

// The members tested here are the ones a device cannot do without, so a fault in them refuses the
// whole reply. The bodies are built by reply_with, whose prefix is 27 characters: an empty config
// therefore closes at column 29.
TEST(DeviceReply, StrictCoreRefusesWithExactMessages) {
  struct Case {
    std::string body;
    std::string msg;
  } cases[] = {
      // Members are read in the order they stand: the bad config refuses before device_id is missed.
      {R"({"config":{}})", "missing field `protocol` at line 1 column 12"},
      {R"({"config":{"protocol":"p","servers":[]}})", "missing field `device_id` at line 1 column 40"},
      {R"({"device_id":"d"})", "missing field `config` at line 1 column 17"},
      {R"({"device_id":"d","config":null})", "invalid type: null, expected struct NetConfig at line 1 column 30"},
      {reply_with("{}"), "missing field `protocol` at line 1 column 29"},
      {reply_with(R"({"protocol":"p"})"), "missing field `servers` at line 1 column 43"},
      {reply_with(R"({"protocol":"p","servers":null})"),
       "invalid type: null, expected a sequence at line 1 column 57"},
      {reply_with(R"({"protocol":"p","servers":{}})"), "invalid type: map, expected a sequence at line 1 column 53"},
      {config_with(R"(,"exit":null)"), "invalid type: null, expected struct Exit at line 1 column 181"},
      {config_with(R"(,"exit":{"ip":5})"), "invalid type: integer `5`, expected a string at line 1 column 184"},
      {config_with(R"(,"alt":{},"alt":{})"), "duplicate field `alt` at line 1 column 184"},
      {config_with("") + " x", "trailing characters at line 1 column 173"},
      {reply_with(R"({"protocol":"p","servers":[{"host":"h","port":"443","flow":"f","sni":"s","public_key":"k","short_id":"i","fingerprint":"c"}]})"),
       "invalid type: string \"443\", expected u16 at line 1 column 78"},
      {reply_with(R"({"protocol":"p","servers":[{"host":"h","port":65536,"flow":"f","sni":"s","public_key":"k","short_id":"i","fingerprint":"c"}]})"),
       "invalid value: integer `65536`, expected u16 at line 1 column 78"},
      {reply_with(R"({"protocol":"p","servers":[{"host":"h","port":-1,"flow":"f","sni":"s","public_key":"k","short_id":"i","fingerprint":"c"}]})"),
       "invalid value: integer `-1`, expected u16 at line 1 column 75"},
      {reply_with(R"({"protocol":"p","servers":[{"host":"h","port":1,"flow":"f","sni":"s","public_key":"k","short_id":"i"}]})"),
       "missing field `fingerprint` at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_refusal(c.body), c.msg) << c.body;
  // 65535 is the largest port a u16 holds, the neighbour of the refused 65536 above. The same
  // entry carries a numeric region, which is read as absent and does not refuse the server.
  auto max_port = read_device_reply(reply_with(
      R"({"protocol":"p","servers":[{"host":"h","port":65535,"flow":"f","sni":"s","public_key":"k","short_id":"i","fingerprint":"c","region":5}]})"));
  ASSERT_TRUE(max_port);
  EXPECT_EQ(max_port->config.servers[0].port, 65535);
  EXPECT_FALSE(max_port->config.servers[0].region);
}

// The counterpart of the strict test: each extra below has a wrong type or an incomplete value
// somewhere, or is plainly valid for contrast, and the reply must read in every case. What varies
// is how much is dropped, from a single member to the whole object around it.
TEST(DeviceReply, LooseExtrasReadAsAbsentInsteadOfRefusing) {
  struct Case {
    std::string extra;
    std::function<void(const NetConfig&)> check;
  } cases[] = {
      {R"(,"root_enabled":"true","host_core":1)", [](const NetConfig& c) { EXPECT_FALSE(c.root_enabled || c.host_core); }},
      {R"(,"host_core":true,"profile_seed":7,"sso_url":" s ")",
       [](const NetConfig& c) {
         EXPECT_TRUE(c.host_core);
         EXPECT_FALSE(c.profile_seed);
         // The text is kept as sent, blanks included; reading does not trim it.
         EXPECT_EQ(c.sso_url, " s ");
       }},
      {R"(,"exit":{"dns":5,"country":"US"})", [](const NetConfig& c) {
         // Within the same exit object dns is loose while ip is strict: a numeric dns is dropped
         // and country survives, but a numeric ip refuses the reply.
         EXPECT_FALSE(c.exit.dns);
         EXPECT_EQ(c.exit.country, "US");
       }},
      {R"(,"alt":{"method":5})", [](const NetConfig& c) { EXPECT_FALSE(c.alt); }},
      {R"(,"alt":{})", [](const NetConfig& c) {
         // An empty object still counts as present, with its members empty. An alt with a method
         // of the wrong type, or a port beyond u16 such as 70000, is dropped as a whole instead.
         ASSERT_TRUE(c.alt);
         EXPECT_TRUE(c.alt->method.empty() && c.alt->key.empty() && c.alt->servers.empty());
       }},
      {R"(,"alt":{"method":"m","servers":[{"host":"a","port":70000}]})", [](const NetConfig& c) { EXPECT_FALSE(c.alt); }},
      {R"(,"alt":{"method":"a","method":"b","servers":[{"host":"x","ip":3}]})",
       [](const NetConfig& c) {
         ASSERT_TRUE(c.alt);
         // Inside alt a repeated member is no error and the later one wins, unlike a repeated alt
         // itself, which the strict test refuses.
         EXPECT_EQ(c.alt->method, "b");
         ASSERT_EQ(c.alt->servers.size(), 1u);
         // A missing port reads as 0 and a numeric ip as absent, and the server entry is kept all
         // the same.
         EXPECT_EQ(c.alt->servers[0].port, 0);
         EXPECT_FALSE(c.alt->servers[0].ip);
       }},
      {R"(,"exit_relay":{"host":"  ","port":1080,"username":"u","password":"p"})",
       [](const NetConfig& c) { EXPECT_FALSE(c.exit_relay); }},
      {R"(,"exit_relay":{"host":"r","port":0,"username":"u","password":"p"})",
       [](const NetConfig& c) { EXPECT_FALSE(c.exit_relay); }},
      {R"(,"exit_relay":{"host":"r","port":1080,"username":"u"})", [](const NetConfig& c) { EXPECT_FALSE(c.exit_relay); }},
      {R"(,"exit_relay":{"host":"r","port":1080,"username":"u","password":"p"})",
       [](const NetConfig& c) {
         // The relay is kept only when complete. The rows above each spoil one part (a blank host,
         // port 0, no password) and lose the whole relay, so a caller never gets one half filled.
         ASSERT_TRUE(c.exit_relay);
         EXPECT_EQ(c.exit_relay->port, 1080);
       }},
      {R"(,"airport":[{"id":1,"outbound":{}}])", [](const NetConfig& c) { EXPECT_TRUE(c.airport.empty()); }},
      {R"(,"airport":{"nodes":5})", [](const NetConfig& c) { EXPECT_TRUE(c.airport.empty()); }},
      {R"(,"airport":{"nodes":[{"id":1,"outbound":{"type":"x"}},7]},"unknown":{"a":[1,{}]})",
       [](const NetConfig& c) {
         // The entry 7 is dropped on its own and its neighbour stays. A bare array for airport, or
         // nodes that are no array, gives an empty list.
         ASSERT_EQ(c.airport.size(), 1u);
         EXPECT_EQ(c.airport[0].id, 1);
       }},
  };
  for (const auto& c : cases) {
    auto r = read_device_reply(config_with(c.extra));
    // This ends the test at the first refusal, whereas an ASSERT inside a check returns only from
    // that lambda and the remaining rows still run.
    ASSERT_TRUE(r) << c.extra << ": " << r.error().chain();
    c.check(r->config);
  }
}

// Of the six nodes only 1 and 5 survive. The others fail through an outbound that is an array, a
// missing id, a null name and an id given as text. Node 5 shows that name and region may be
// absent.
TEST(AirportNodes, KeepsReadableNodesAndCarriesTheirDns) {
  auto v = json::parse(R"({"nodes":[
      {"id":1,"name":"香港","region":"hk","outbound":{"type":"vless"},"dns":["udp://1.1.1.1"]},
      {"id":2,"outbound":[1]},
      {"outbound":{}},
      {"id":3,"name":null,"outbound":{}},
      {"id":"4","outbound":{}},
      {"id":5,"outbound":{},"dns":[]}]})");
  ASSERT_TRUE(v);
  auto nodes = parse_airport_nodes(*v);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, 1);
  // The node's dns list travels inside its outbound object under an added member. An empty list
  // adds nothing, so node 5 keeps a bare "{}".
  EXPECT_EQ(json::dump(nodes[0].outbound), R"({"type":"vless","_pexil_dns":["udp://1.1.1.1"]})");
  EXPECT_EQ(nodes[1].id, 5);
  EXPECT_EQ(json::dump(nodes[1].outbound), "{}");
  for (const char* other : {"[]", "null", R"({"nodes":null})", R"({"nodes":{}})", "{}"})
    EXPECT_TRUE(parse_airport_nodes(*json::parse(other)).empty()) << other;
}

// The members come out in alphabetical order, not in argument order, so the text is the same for
// the same input and can be compared whole. An empty plan or subscription id is left out, not sent
// as "".
TEST(Registration, BodyMembersAreSortedAndEmptyIdsLeftOut) {
  EXPECT_EQ(registration_body("Windows PC / a", "c", "", ""), R"({"credential":"c","name":"Windows PC / a"})");
  EXPECT_EQ(registration_body("n", "c", "p", ""), R"({"credential":"c","name":"n","plan_id":"p"})");
  EXPECT_EQ(registration_body("n", "c", "", "s"), R"({"credential":"c","name":"n","subscription_id":"s"})");
}
