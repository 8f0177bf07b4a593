#include <gtest/gtest.h>

#include "studio/errors.hpp"
#include "studio/s3.hpp"

using namespace zivodozu;
using namespace zivodozu::studio;

namespace {

// The single-chunk worked examples of the S3 documentation: example
// credentials, 2013-05-24T00:00:00Z, us-east-1, bucket "examplebucket".
s3::SigningInput example(std::string method, std::string uri, std::string query,
                         std::vector<http::Header> headers, std::string payload_hash) {
  headers.push_back({"Host", "examplebucket.s3.amazonaws.com"});
  headers.push_back({"x-amz-date", "20130524T000000Z"});
  headers.push_back({"x-amz-content-sha256", payload_hash});
  return {.method = std::move(method),
          .canonical_uri = std::move(uri),
          .canonical_query = std::move(query),
          .signed_headers = std::move(headers),
          .payload_hash = std::move(payload_hash),
          .access_key = "AKIAIOSFODNN7EXAMPLE",
          .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
          .request_date = "20130524T000000Z",
          .region = "us-east-1"};
}

const std::string EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, MatchesThePublishedS3Examples) {
  std::string put_hash = s3::sha256_hex("Welcome to Amazon S3.");
  EXPECT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(s3::sha256_hex(""), EMPTY_HASH);

  struct Case {
    const char* label;
    s3::SigningInput input;
    const char* signature;
  };
  const Case cases[] = {
      {"GET Object", example("GET", "/test.txt", "", {{"Range", "bytes=0-9"}}, EMPTY_HASH),
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       example("PUT", "/" + s3::encode_key("test$file.text"), "",
               {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, put_hash),
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket Lifecycle", example("GET", "/", "lifecycle=", {}, EMPTY_HASH),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET Bucket (List Objects)", example("GET", "/", "max-keys=2&prefix=J", {}, EMPTY_HASH),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s3::Signature s = s3::sign(c.input);
    EXPECT_EQ(s.signature, c.signature);
    EXPECT_EQ(s.authorization, std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                                           "aws4_request, SignedHeaders=") +
                                   s.signed_header_list + ", Signature=" + c.signature);
  }

  // The intermediate forms of the GET example.
  s3::Signature get = s3::sign(cases[0].input);
  EXPECT_EQ(get.canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + EMPTY_HASH + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + EMPTY_HASH);
  EXPECT_EQ(get.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(SigV4, KeysAreEncodedPerSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"uploads/2026/a-b_c.d~e.png", "uploads/2026/a-b_c.d~e.png"},
      {"my file?.glb", "my%20file%3F.glb"},
      {"模型/a+b#c%.stl", "%E6%A8%A1%E5%9E%8B/a%2Bb%23c%25.stl"},
      {"a//b/", "a//b/"},
  };
  for (const auto& [key, encoded] : cases) EXPECT_EQ(s3::encode_key(key), encoded) << key;
}

Json record() {
  return {{"sts_ak", "AK"},       {"sts_sk", "SECRET"},           {"session_token", "TOKEN"},
          {"host", "store.test"}, {"resource_bucket", "bucket-1"}, {"resource_uri", "in/a b.png"}};
}

TEST(SigV4, PutRequestCarriesTheSignedHeadersInOrder) {
  std::string bytes = "\x89PNG body";
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1781611200));  // 2026-06-16T12:00:00Z
  http::Request r = s3::put_request(record(), bytes, "image/png", 120, now);

  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, "https://bucket-1.store.test/in/a%20b.png");
  ASSERT_TRUE(r.body_view);
  EXPECT_EQ(r.body_view->data(), bytes.data()) << "the bytes must be handed over, not copied";
  EXPECT_FALSE(r.body);
  EXPECT_EQ(r.timeout_seconds, 120);

  std::string hash = s3::sha256_hex(bytes);
  s3::Signature expected = s3::sign({.method = "PUT",
                                     .canonical_uri = "/in/a%20b.png",
                                     .signed_headers = {{"host", "bucket-1.store.test"},
                                                        {"x-amz-content-sha256", hash},
                                                        {"x-amz-date", "20260616T120000Z"},
                                                        {"x-amz-security-token", "TOKEN"}},
                                     .payload_hash = hash,
                                     .access_key = "AK",
                                     .secret_key = "SECRET",
                                     .request_date = "20260616T120000Z"});
  EXPECT_EQ(expected.canonical_request,
            "PUT\n/in/a%20b.png\n\nhost:bucket-1.store.test\nx-amz-content-sha256:" + hash +
                "\nx-amz-date:20260616T120000Z\nx-amz-security-token:TOKEN\n\n"
                "host;x-amz-content-sha256;x-amz-date;x-amz-security-token\n" + hash);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : r.headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Host", "bucket-1.store.test"},
                         {"x-amz-date", "20260616T120000Z"},
                         {"x-amz-content-sha256", hash},
                         {"x-amz-security-token", "TOKEN"},
                         {"Authorization", "AWS4-HMAC-SHA256 Credential=AK/20260616/us-west-2/s3/aws4_request, "
                                           "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
                                           "Signature=" + expected.signature},
                         {"Content-Type", "image/png"}}));

  // Without a host the store's default host is used.
  Json no_host = record();
  no_host.erase("host");
  EXPECT_EQ(s3::put_request(no_host, bytes, "image/png", 120, now).url,
            "https://bucket-1.s3.us-west-2.amazonaws.com/in/a%20b.png");
}

TEST(SigV4, CredentialsRecordsThatCannotBeUsed) {
  struct Case {
    const char* member;
    Json value;  // null: the member is removed
    const char* message;
  };
  const Case cases[] = {
      {"sts_ak", nullptr, "'sts_ak'"},
      {"session_token", nullptr, "'session_token'"},
      {"resource_uri", nullptr, "'resource_uri'"},
      {"sts_sk", 42, "对象存储凭据的 sts_sk 不是字符串"},
      {"session_token", "a\r\nX-Injected: 1", "对象存储凭据的 session_token 含有不允许的字符"},
      {"resource_bucket", "evil.example/x?", "对象存储凭据的 resource_bucket 含有不允许的字符"},
      {"host", "attacker.example#", "对象存储凭据的 host 含有不允许的字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Json creds = record();
    if (c.value.is_null())
      creds.erase(c.member);
    else
      creds[c.member] = c.value;
    try {
      s3::put_request(creds, "x", "image/png", 120, std::chrono::system_clock::now());
      FAIL() << "accepted";
    } catch (const OtherFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(s3::put_request(nullptr, "x", "image/png", 120, std::chrono::system_clock::now()), OtherFailure);
}

}  // namespace
