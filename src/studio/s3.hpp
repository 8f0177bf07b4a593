// Object-store uploads: one PUT signed with AWS Signature Version 4, with
// the temporary credentials the studio hands out for each upload.
#pragma once

#include "layers.hpp"

#include "engine/http.hpp"
#include "engine/json_text.hpp"
#include "engine/status_line.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zivodozu::studio::s3 {

inline constexpr const char* REGION = "us-west-2";
inline constexpr const char* SERVICE = "s3";
inline constexpr double UPLOAD_TIMEOUT = 120;  // seconds per network wait

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// An object key as it goes into the URL and the canonical URI: every byte
// outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex), "/" kept.
std::string encode_key(std::string_view key);

// What one request signs. Header names may come in any case and order;
// the canonical URI and query are given already encoded.
struct SigningInput {
  std::string method;
  std::string canonical_uri;
  std::string canonical_query;
  std::vector<http::Header> signed_headers;
  std::string payload_hash;
  std::string access_key;
  std::string secret_key;
  std::string request_date;  // "%Y%m%dT%H%M%SZ", UTC
  std::string region = REGION;
  std::string service = SERVICE;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_header_list;  // "host;x-amz-date;..."
  std::string signature;           // lower-case hex
  std::string authorization;       // the Authorization header value
};

// Canonical request, string to sign, key derivation and signature.
Signature sign(const SigningInput& input);

// The PUT of `bytes` for a credentials record, ready to send. The request
// refers to `bytes` without copying them: they must outlive the request.
http::Request put_request(const Json& credentials, std::string_view bytes, const std::string& content_type,
                          double timeout, std::chrono::system_clock::time_point now);

// Stores `bytes` under the record's bucket and key. Error statuses and
// network failures raise OtherFailure; the text never holds the secret,
// the session token or the Authorization header. The transfer's meter
// shows through `meter`, or nowhere when it is empty.
void upload_bytes(const Json& credentials, std::string_view bytes, const StatusLine::Write& meter,
                  const std::string& content_type = "application/octet-stream", double timeout = UPLOAD_TIMEOUT);

}  // namespace zivodozu::studio::s3
