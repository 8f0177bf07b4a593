/*
 * Tests the JSON-RPC layer. parse sorts one line into a request, notification, response or invalid
 * message and, for an invalid one, prepares the error answer. Writer sends each message as exactly
 * one line of text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "engine/jsonrpc.hpp"

using namespace zivodozu::engine;
using Kind = jsonrpc::Message::Kind;

TEST(JsonRpc, SortsMessagesAndAnswersBadOnes) {
  // A request with no params gets an empty object, so handlers can index params without checking.
  auto request = jsonrpc::parse(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_EQ(request.kind, Kind::Request);
  EXPECT_EQ(request.id, 7);
  EXPECT_EQ(request.params, Json::object());
  auto note = jsonrpc::parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a"}})");
  EXPECT_EQ(note.kind, Kind::Notification);
  EXPECT_EQ(note.params["requestId"], "a");
  EXPECT_EQ(jsonrpc::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})").kind, Kind::Response);

  struct Case {
    const char* line;
    int code;
    Json id;
  };
  // The error echoes the id only when the line had a usable one; a batch array, a missing jsonrpc
  // field or an object id all yield a null id.
  for (const Case& c : {Case{"{not json", jsonrpc::PARSE_ERROR, nullptr},
                        Case{R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", jsonrpc::INVALID_REQUEST, nullptr},
                        Case{R"({"id":1,"method":"ping"})", jsonrpc::INVALID_REQUEST, nullptr},
                        Case{R"({"jsonrpc":"2.0","id":{},"method":"ping"})", jsonrpc::INVALID_REQUEST, nullptr},
                        Case{R"({"jsonrpc":"2.0","id":3,"method":5})", jsonrpc::INVALID_REQUEST, 3},
                        Case{R"({"jsonrpc":"2.0","id":"x","method":"a","params":1})", jsonrpc::INVALID_REQUEST, "x"}}) {
    auto m = jsonrpc::parse(c.line);
    EXPECT_EQ(m.kind, Kind::Invalid) << c.line;
    EXPECT_EQ(m.error["error"]["code"], c.code) << c.line;
    EXPECT_EQ(m.error["id"], c.id) << c.line;
  }
}

TEST(JsonRpc, WriterKeepsEveryMessageOnOneLine) {
  std::ostringstream out;
  jsonrpc::Writer writer(out);
  // The text holds a raw newline and U+2028; the newline must be escaped so the stream splits into
  // exactly two lines, and both characters must survive the round trip.
  EXPECT_TRUE(writer.send(jsonrpc::result(1, {{"text", "两行\n文本\u2028"}})));
  EXPECT_TRUE(writer.send(jsonrpc::notification("n", {{"x", 1}})));
  std::istringstream lines(out.str());
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_EQ(Json::parse(first)["result"]["text"], "两行\n文本\u2028");
  EXPECT_EQ(Json::parse(second), Json::parse(R"({"jsonrpc":"2.0","method":"n","params":{"x":1}})"));
}
