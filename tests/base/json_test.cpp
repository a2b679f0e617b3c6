/*
 * Pins how JSON text becomes typed records or generic values, and how records are written back.
 * The two sample records are bound to member names by the macros below, and the reader cases feed
 * them text to check values, defaults and exact refusal texts. Reading into a record refuses a
 * repeated known member, while generic parsing keeps the later value, so the two paths are tested
 * apart. The writer case relies on the same bindings for its member order.
 */
#include <gtest/gtest.h>

#include "pexil/base/json.hpp"

namespace {

// The flag defaults to true, so a test can tell an absent member from one read as false.
struct Inner {
  std::string a;
  bool flag = true;
};

// Holds one member for each kind of value the reader handles: text, two integer widths, optional,
// list, nested record and list of records. The last two are bound as loose.
struct Rec {
  std::string id;
  std::uint16_t port = 0;
  std::uint32_t big = 0;
  std::optional<std::string> note;
  std::vector<std::string> list;
  Inner inner;
  std::vector<Inner> inners;
  std::string loose_text = "dflt";
  bool loose_flag = false;
};

}  // namespace

PEXIL_JSON_RECORD(Inner, "Inner", optional("a", &Inner::a), optional("flag", &Inner::flag));
// A missing `required` member refuses the record, and a missing `optional` one keeps its default.
// A `loose` member also keeps its default when the value has the wrong type. The order here is the
// order of writing, and the quoted name appears in "expected struct Rec".
PEXIL_JSON_RECORD(Rec, "Rec", required("id", &Rec::id), required("port", &Rec::port), optional("big", &Rec::big),
                  optional("note", &Rec::note), optional("list", &Rec::list), optional("inner", &Rec::inner),
                  optional("inners", &Rec::inners), loose("loose_text", &Rec::loose_text),
                  loose("loose_flag", &Rec::loose_flag));

namespace pj = pexil::json;

// Columns count the characters consumed so far. In `{"id":5,"port":1}` the refused 5 is the 7th
// character, hence column 7. A missing member is noticed only at the closing brace, so
// `{"port":1}` gives column 10. A refused array is reported before its bracket is consumed: the
// bracket is character 28, the message says 27. Numbers with a fraction or exponent are refused
// for integers even when whole, and 1e3 is shown as 1000.0.
TEST(JsonReader, RefusalsCarryExactMessages) {
  struct Case {
    const char* text;
    const char* msg;
  } cases[] = {
      {R"({"port":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"x"})", "missing field `port` at line 1 column 10"},
      {R"({"id":"x","port":1,"id":"y"})", "duplicate field `id` at line 1 column 23"},
      {R"({"id":"x","port":1,"port":1})", "duplicate field `port` at line 1 column 25"},
      {R"({"id":5,"port":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"port":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"x","port":"2"})", "invalid type: string \"2\", expected u16 at line 1 column 20"},
      {R"({"id":"x","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"id":"x","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 19"},
      {R"({"id":"x","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 20"},
      {R"({"id":"x","port":2222.0})", "invalid type: floating point `2222.0`, expected u16 at line 1 column 23"},
      {R"({"id":"x","port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 20"},
      {R"({"id":"x","port":1,"big":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"id":"x","port":1,"list":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 29"},
      {R"({"id":"x","port":1,"list":[1]})", "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"id":"x","port":1,"inner":null})", "invalid type: null, expected struct Inner at line 1 column 31"},
      {R"({"id":"x","port":1,"inner":[1]})", "invalid type: sequence, expected struct Inner at line 1 column 27"},
      {R"({"id":"x","port":1,"inner":{"flag":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"id":"x","port":1,"inner":{"flag":"true"}})", "invalid type: string \"true\", expected a boolean at line 1 column 41"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {"{\"id\":\"x\",\n\"port\":1} x", "trailing characters at line 2 column 11"},
      {R"({"id":"x","port":1)", "EOF while parsing an object at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"x" "port":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"x","port":1,})", "trailing comma at line 1 column 20"},
      {R"({"id":"x","port":01})", "invalid number at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto r = pj::read<Rec>(c.text);
    // Stops the test here if the text was accepted, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.msg) << c.text;
  }
}

TEST(JsonReader, UnknownMembersSkippedDefaultsAndLooseMembers) {
  // Members may come in any order, and `zzz` is skipped with everything nested in it. 65535 is the
  // largest port that fits u16. The empty object in `inners` still yields an element, filled with
  // defaults.
  auto r = pj::read<Rec>(
      R"({"zzz":{"deep":[1,{"a":null}]},"port":65535,"id":"é","loose_text":5,"loose_flag":"true","inners":[{}]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "é");
  EXPECT_EQ(r->port, 65535);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->inner.flag);
  ASSERT_EQ(r->inners.size(), 1u);
  EXPECT_TRUE(r->inners[0].flag);
  EXPECT_EQ(r->loose_text, "dflt");  // wrong type keeps the default
  // The text "true" is not converted to a boolean, so the default stays.
  EXPECT_FALSE(r->loose_flag);

  // Null is accepted for `note` because it is a std::optional; for `id` or `inner` it refuses the
  // record.
  auto n = pj::read<Rec>(R"({"id":"x","port":1,"note":null,"loose_text":"ok","loose_flag":true})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->note.has_value());
  EXPECT_EQ(n->loose_text, "ok");
  EXPECT_TRUE(n->loose_flag);
  // A loose member given twice still refuses the record.
  EXPECT_FALSE(pj::read<Rec>(R"({"id":"x","port":1,"loose_flag":true,"loose_flag":true})"));
}

TEST(JsonReader, NestingLimit) {
  // 127 open arrays are the deepest accepted nesting. The 128th bracket is refused as it is
  // reached, hence column 128.
  std::string ok(127, '['), bad(128, '[');
  ok += std::string(127, ']');
  bad += std::string(128, ']');
  EXPECT_TRUE(pj::parse(ok));
  auto r = pj::parse(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, GenericValuesHaveNoPositionAndLaterDuplicateWins) {
  auto v = pj::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  auto r = pj::from_value<Rec>(pj::Value::parse(R"({"id":"x","port":"2"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: string \"2\", expected u16");
}

// A reply of many members reads in linear time (an ordered map looked up member by member
// took minutes on a 16 MiB body); a name given twice keeps its first place and later value.
TEST(JsonReader, LongObjectsKeepOrderAndLaterDuplicate) {
  constexpr int kMembers = 250000;
  std::string text = "{";
  for (int k = 0; k < kMembers; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // Repeats two early names in reverse order after all the others, so a reader that moved repeated
  // members would fail the order checks. The new value of k0 repeats a name itself, which shows
  // that nested objects are handled too.
  text += "\"k7\":\"again\",\"k0\":{\"x\":1,\"x\":2}}";
  auto v = pj::parse(text);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), static_cast<std::size_t>(kMembers));
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(it.value(), pj::Value::parse(R"({"x":2})"));
  EXPECT_EQ((++it).key(), "k1");
  EXPECT_EQ((*v)["k7"], "again");
  EXPECT_EQ((*v)["k" + std::to_string(kMembers - 1)], kMembers - 1);

  auto node = pj::parse_node(text);
  ASSERT_TRUE(node);
  // Checks the same rule on the node tree, where `keys` and `items` run in parallel: index 7 holds
  // the name k7 and its later value.
  auto d = pj::detail::dedupe(*node);
  ASSERT_EQ(d.keys.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(d.keys[7], "k7");
  EXPECT_EQ(d.items[7].s, "again");
  EXPECT_EQ(d.items[0].keys, std::vector<std::string>{"x"});
  EXPECT_EQ(d.items[0].items[0].u, 2u);
}

// Members left at their defaults are written too: an unset optional as null, an empty list as `[]`
// on one line. The text ends at the closing brace, with no newline.
TEST(JsonWriter, DeclaredOrderAndTwoSpaceIndent) {
  Rec r;
  r.id = "a\"b";
  r.port = 7;
  r.list = {"x"};
  EXPECT_EQ(pj::pretty_record(r),
            "{\n  \"id\": \"a\\\"b\",\n  \"port\": 7,\n  \"big\": 0,\n  \"note\": null,\n  \"list\": [\n    \"x\"\n  ],\n"
            "  \"inner\": {\n    \"a\": \"\",\n    \"flag\": true\n  },\n  \"inners\": [],\n  \"loose_text\": \"dflt\",\n"
            "  \"loose_flag\": false\n}");
}
