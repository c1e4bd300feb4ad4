/*
 * Checks the response envelope encoder: success carries ok and data, plus a message only when one
 * is given; errors always carry details; keys come out sorted in both compact and pretty output;
 * and invalid UTF-8 is replaced instead of throwing.
 */
#include "VarnockCore/QuorvelJSONOutput.hpp"

#include <gtest/gtest.h>

using namespace quorvel;
using nlohmann::json;

TEST(QuorvelJSONOutput, SuccessEnvelopeHasOkAndDataAndOnlyAGivenMessage) {
    EXPECT_EQ(QuorvelJSONOutput::encode(QuorvelSuccessResponse(json{{"b", 1}, {"a", 2}}), false),
              R"({"data":{"a":2,"b":1},"ok":true})");
    EXPECT_EQ(QuorvelJSONOutput::encode(QuorvelSuccessResponse<std::string>("x", "已完成"), false),
              R"({"data":"x","message":"已完成","ok":true})");
}

TEST(QuorvelJSONOutput, ErrorEnvelopeAlwaysHasDetailsAndPrettyOutputIsSorted) {
    EXPECT_EQ(QuorvelJSONOutput::encode(QuorvelErrorResponse("usage", "bad", {}), false),
              R"({"error":{"code":"usage","details":{},"message":"bad"},"ok":false})");
    std::string pretty = QuorvelJSONOutput::encode(QuorvelErrorResponse("invalid_json", "m", {{"path", "/x"}}), true);
    EXPECT_EQ(pretty, "{\n  \"error\": {\n    \"code\": \"invalid_json\",\n    \"details\": {\n      \"path\": \"/x\"\n"
                      "    },\n    \"message\": \"m\"\n  },\n  \"ok\": false\n}");
}

TEST(QuorvelJSONOutput, InvalidUTF8IsReplacedNotThrown) {
    // The lone 0xff byte becomes the replacement character U+FFFD, encoded EF BF BD, and the bytes
    // around it are kept.
    EXPECT_EQ(QuorvelJSONOutput::encode(json("a\xff" "b"), false), "\"a\xEF\xBF\xBD" "b\"");
}
