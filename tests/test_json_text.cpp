/*
 * Tests the JSON text helpers: number formatting, the indented document writer, the one-line ASCII
 * body writer, the one-line line writer, the human-readable form, and the parser with its nesting
 * limit and error type. Most writers are checked against exact expected text. The writers and the
 * parser are also checked together by parsing writer output again. Values built in memory,
 * including invalid UTF-8 and non-finite numbers, must come out as text the parser accepts.
 */
#include "studio/errors.hpp"
#include "engine/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

using namespace zivodozu::features;

// Each case pairs a double with the shortest text that reads back as the same double. Whole values
// keep a trailing ".0" so they stay floats. Exponent form starts between 1e15 and 1e16 on the
// large side and between 0.0001 and 1e-05 on the small side, with at least two exponent digits.
TEST(JsonNumber, ShortestRoundTripForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},        {0.18, "0.18"},         {-1.5, "-1.5"},        {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},                 {1e-05, "1e-05"},      {0.0001, "0.0001"},
      {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},          {1.5e300, "1.5e+300"},
      {-2.5e-7, "-2.5e-07"}, {0.0, "0.0"},         {-0.0, "-0.0"},        {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::number(c.value), c.text) << c.text;
  // These names are not JSON; the writers turn non-finite values into null instead, as the writer
  // test further down checks.
  EXPECT_EQ(json_text::number(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(json_text::number(std::nan("")), "NaN");
}

TEST(JsonDocument, IndentedFormKeepsOrderAndUnicode) {
  Json v = Json::object();
  // Keys go in as z before a, so the expected text only matches if insertion order is kept rather
  // than sorted.
  v["z"] = 1;
  // The document form writes non-ASCII text, including a character outside the Basic Multilingual
  // Plane, as raw UTF-8; the body form escapes it.
  v["a"] = Json::array({1.0, "é中😀", nullptr, true});
  // Empty containers print as {} and [] on one line instead of opening an indented block.
  v["empty_o"] = Json::object();
  v["empty_a"] = Json::array();
  v["nested"] = {{"k", Json::array({Json::object()})}};
  EXPECT_EQ(json_text::document(v),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1.0,\n"
            "    \"é中😀\",\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"empty_o\": {},\n"
            "  \"empty_a\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonDocument, EscapesControlCharacters) {
  // The explicit length of 17 takes exactly these bytes, with the control characters and DEL at
  // the end.
  Json s = std::string("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f", 17);
  EXPECT_EQ(json_text::document(s), "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json_text::document(Json("key\x02")), "\"key\\u0002\"");
}

TEST(JsonBody, OneLineAsciiForm) {
  Json v = Json::object();
  v["prompt"] = "木桶 é";
  v["n"] = Json::array({1, 2.5, false});
  v["emoji"] = "😀";
  v["ctl"] = "a\n\x7f";
  v["o"] = Json::object();
  EXPECT_EQ(json_text::body(v),
            "{\"prompt\": \"\\u6728\\u6876 \\u00e9\", \"n\": [1, 2.5, false], \"emoji\": \"\\ud83d\\ude00\", "
            "\"ctl\": \"a\\n\\u007f\", \"o\": {}}");
}

TEST(JsonParse, MalformedTextIsInvalidValue) {
  EXPECT_THROW(json_text::parse("{\"a\": }"), InvalidValue);
  // A lone 0xff byte inside a string is not valid UTF-8 and is refused like a syntax error.
  EXPECT_THROW(json_text::parse("\"\xff\""), InvalidValue);
  // Parsed object keys keep the order of the text, so "b" comes first.
  EXPECT_EQ(json_text::parse("{\"b\":1,\"a\":2}").begin().key(), "b");
  try {
    // The unterminated string holds a marker word. The error message must not contain it, so the
    // failure text never quotes back the input it stopped on.
    json_text::parse(R"({"tokenized": "eyJhbGciOi.secret-part)");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

TEST(JsonParse, NestingPastTheLimitIsRefusedBeforeParsing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly MAX_DEPTH levels still parse; the outermost array holds one inner array, hence size 1.
  EXPECT_EQ(json_text::parse(nested(json_text::MAX_DEPTH)).size(), 1u);
  // Brackets inside strings do not count; a deep answer of ~100 KB would
  // overflow the stack in the writers if it were let through.
  EXPECT_NO_THROW(json_text::parse("{\"a\": \"" + std::string(100000, '[') + "\"}"));
  // Inputs one level past the limit and far deeper are refused with a message naming nesting, both
  // as bare brackets and as chains of objects.
  for (int depth : {json_text::MAX_DEPTH + 1, 50000}) {
    std::string object_chain;
    // Each level opens an object keyed "k"; depth 2 gives {"k": {"k": 1}}.
    for (int i = 0; i < depth; ++i) object_chain += "{\"k\": ";
    object_chain += "1" + std::string(depth, '}');
    for (const auto& text : {nested(depth), object_chain}) {
      try {
        json_text::parse(text);
        FAIL() << depth;
      } catch (const InvalidValue& e) {
        EXPECT_NE(std::string(e.what()).find("nesting"), std::string::npos) << e.what();
      }
    }
  }
}

// Values built in memory can hold any bytes (a file name, an argument); what
// the writers produce must still read back as JSON in valid UTF-8.
TEST(JsonWriters, NeverEmitInvalidUtf8OrNonJsonNumbers) {
  struct Case {
    std::string raw, document, body;
  } cases[] = {
      {"work\xff", "\"work\xEF\xBF\xBD\"", "\"work\\ufffd\""},
      {"\xc3", "\"\xEF\xBF\xBD\"", "\"\\ufffd\""},                            // cut short at the end
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\\ufffd\\ufffd\""},  // overlong "/"
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xe4\xb8\xad\x1b", "\"\xe4\xb8\xad\\u001b\"", "\"\\u4e2d\\u001b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text::document(c.raw), c.document);
    EXPECT_EQ(json_text::body(c.raw), c.body);
    // The same bytes serve as key and value, so key writing is checked too.
    Json keyed = {{c.raw, c.raw}};
    EXPECT_NO_THROW(json_text::parse(json_text::document(keyed)));
    EXPECT_NO_THROW(json_text::parse(json_text::line(keyed)));
    EXPECT_NO_THROW(json_text::parse(json_text::body(keyed)));
  }
  const double inf = std::numeric_limits<double>::infinity();
  Json numbers = Json::array({inf, -inf, std::nan(""), 1.5});
  // The line writer turns infinity, minus infinity and NaN into null, so its output stays JSON.
  EXPECT_EQ(json_text::line(numbers), "[null, null, null, 1.5]");
  EXPECT_EQ(json_text::human(inf), "Infinity");
}

// Hostile answers (and any input the fuzzer found): refused as an invalid
// value, or read and written back unchanged.
TEST(JsonParse, HostileFixturesAreRefusedOrRoundTrip) {
  // Reads every file in the source tree's tests/fixtures/json directory.
  auto fixtures = std::filesystem::path(ZIVODOZU_SOURCE_DIR) / "tests" / "fixtures" / "json";
  int refused = 0, read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json value;
    try {
      value = json_text::parse(bytes);
    } catch (const InvalidValue&) {
      ++refused;
      continue;
    }
    ++read;
    // The round trip is compared through Json::parse, not json_text::parse, so the writers' output
    // is checked by a second reader.
    EXPECT_EQ(Json::parse(json_text::document(value)), value) << entry.path();
    EXPECT_EQ(Json::parse(json_text::body(value)), value) << entry.path();
  }
  // Both counts must be positive, so the fixture set exercises both refusal and round trip.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
}

TEST(JsonHuman, ValueForms) {
  EXPECT_EQ(json_text::human(nullptr), "None");
  EXPECT_EQ(json_text::human(true), "True");
  EXPECT_EQ(json_text::human(false), "False");
  EXPECT_EQ(json_text::human(42), "42");
  EXPECT_EQ(json_text::human(2.0), "2.0");
  EXPECT_EQ(json_text::human("text"), "text");
  // Human form follows Python literal style: None, True, False, and single-quoted strings, except
  // a string holding a single quote, which gets double quotes; a top-level string gets no quotes
  // at all.
  EXPECT_EQ(json_text::human(Json::parse(R"({"a": [1, "x", null, "it's"]})")), "{'a': [1, 'x', None, \"it's\"]}");
}
