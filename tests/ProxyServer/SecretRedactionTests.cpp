#include "Varnock/ProxyServer/SecretRedaction.hpp"

#include <gtest/gtest.h>

using namespace quorvel;
using nlohmann::json;

namespace {

json header(const std::string& name, const std::string& value) { return {{"name", name}, {"value", value}}; }

} // namespace

// A HAR as the proxy writes it and an exchange as `log show` prints it: every credential value
// goes, everything else stays as it was.
TEST(SecretRedactionTest, ReplacesCredentialValuesInHARAndExchangeDocuments) {
    json har = {{"log",
                 {{"entries",
                   json::array({{{"request",
                                  {{"url", "http://alice:s3cret@example.test/p?q=1"},
                                   {"headers", json::array({header("Authorization", "Bearer s3cret"),
                                                            header("cookie", "sid=s3cret"), header("Accept", "*/*")})},
                                   {"cookies", json::array({{{"name", "sid"}, {"value", "s3cret"}}})},
                                   {"queryString", json::array({header("q", "1")})}}},
                                 {"response",
                                  {{"headers", json::array({header("Set-Cookie", "sid=s3cret; HttpOnly"),
                                                            header("Content-Type", "text/plain")})},
                                   {"content", {{"text", "body stays"}}}}}}})}}}};
    EXPECT_EQ(redactCredentials(har), 5u);
    const auto& entry = har["log"]["entries"][0];
    EXPECT_EQ(entry["request"]["url"], "http://alice:[redacted]@example.test/p?q=1");
    EXPECT_EQ(entry["request"]["headers"][0]["value"], redactionMarker);
    EXPECT_EQ(entry["request"]["headers"][1]["value"], redactionMarker);
    EXPECT_EQ(entry["request"]["headers"][2]["value"], "*/*");
    EXPECT_EQ(entry["request"]["cookies"][0]["value"], redactionMarker);
    EXPECT_EQ(entry["request"]["cookies"][0]["name"], "sid");
    EXPECT_EQ(entry["request"]["queryString"][0]["value"], "1");
    EXPECT_EQ(entry["response"]["headers"][0]["value"], redactionMarker);
    EXPECT_EQ(entry["response"]["headers"][1]["value"], "text/plain");
    EXPECT_EQ(entry["response"]["content"]["text"], "body stays");
    EXPECT_EQ(har.dump().find("s3cret"), std::string::npos) << har.dump();
    EXPECT_EQ(redactCredentials(har), 0u) << "already redacted";

    json exchange = {{"url", "http://token@example.test/"},
                     {"request", {{"headers", json::array({header("Proxy-Authorization", "Basic czNjcmV0")})},
                                  {"forwardedHeaders", json::array({header("X-Api-Key", "s3cret")})}}},
                     {"response", {{"clientHeaders", json::array({header("SET-COOKIE", "a=s3cret")})}}}};
    EXPECT_EQ(redactCredentials(exchange), 4u);
    EXPECT_EQ(exchange["url"], "http://[redacted]@example.test/");
    EXPECT_EQ(exchange.dump().find("s3cret"), std::string::npos) << exchange.dump();
    EXPECT_EQ(exchange.dump().find("czNjcmV0"), std::string::npos) << exchange.dump();
}

TEST(SecretRedactionTest, LeavesURLsWithoutCredentialsAlone) {
    for (const char* url : {"http://example.test/a@b", "https://example.test/?to=a@b.test", "http://[::1]:8080/",
                            "not a url @ all"}) {
        SCOPED_TRACE(url);
        json document = {{"url", url}};
        EXPECT_EQ(redactCredentials(document), 0u);
        EXPECT_EQ(document["url"], url);
    }
}
