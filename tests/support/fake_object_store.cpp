/*
 * Runs a loopback HTTPS server that stands in for an S3-style object store and checks AWS
 * Signature Version 4 on each request. The constructor uses the openssl command to make a
 * throwaway CA and a server certificate for localhost and every bucket host. It then starts a
 * LoopbackListener that calls serve for each connection. serve reads one request, records it with
 * its body hash, decoded key and virtual-host bucket, and passes it through check_signature. It
 * then answers with a response the test scripted through fail_next, redirect_next or drop_next, or
 * else with 200 or 403. The scripted fields and the recorded requests are shared with the test
 * thread and guarded by m_mutex.
 */
#include "fake_object_store.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* OPENSSL = "/usr/bin/openssl";

// Writes each byte as two nibbles, so leading zeros survive: 0x0a becomes "0a", where streaming
// the whole byte with std::hex would give "a".
std::string to_hex(const unsigned char* data, size_t size) {
  std::ostringstream out;
  out << std::hex;
  for (size_t i = 0; i < size; ++i) out << (data[i] >> 4) << (data[i] & 0xF);
  return out.str();
}

// Lowercase hex SHA-256, 64 characters, used for the recorded body hash and the canonical-request
// hash.
std::string digest_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return to_hex(md, len);
}

// Returns the raw 32-byte MAC, not hex, because SigV4 feeds each result back in as the next key.
std::string hmac_sha256(const std::string& key, const std::string& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_MAC_final(ctx, out, &len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Turns "%XX" into that byte, so "a%20b" becomes "a b"; every other byte, '+' included, is copied
// unchanged.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// How S3 expects a key in the path: unreserved bytes and "/" as they are,
// every other byte as upper-case %XX.
std::string s3_path_encode(const std::string& key) {
  std::string out;
  char buf[4];
  for (unsigned char c : key) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // The four-byte buffer holds '%', two hex digits and the terminator: a space becomes "%20",
      // and byte 0xE9 becomes "%E9" because c is unsigned.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string lowercase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims spaces and tabs from both ends; an all-blank string gives "".
std::string strip(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// "a;;b" gives {"a","","b"}, while a trailing separator adds no empty part and "" gives no parts.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Header names compare case-insensitively; the first match wins, and an absent header gives
// nullopt.
std::optional<std::string> StoredRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (lowercase(key) == lowercase(name)) return value;
  return std::nullopt;
}

struct FakeObjectStore::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_server};
};

// Sets both spellings of the proxy bypass, so HTTP clients in this process, and children started
// later, reach the loopback server directly.
FakeObjectStore::FakeObjectStore(std::vector<std::string> buckets, Keys keys)
    : m_keys(std::move(keys)), m_buckets(std::move(buckets)), m_impl(std::make_unique<Impl>()) {
  setenv("no_proxy", "127.0.0.1,localhost,.localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost,.localhost", 1);

  // Runs in m_dir, so the relative file names below are created there; a failure throws with
  // openssl's standard error.
  auto openssl = [&](std::vector<std::string> args) {
    auto r = run_process(OPENSSL, args, {.cwd = m_dir.path()});
    if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
  };
  std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // A self-signed CA valid for two days, with an unencrypted P-256 key, which the client under
  // test can be pointed at.
  std::vector<std::string> ca = {"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Object Store Test CA",
                                 "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  openssl(ca);
  std::vector<std::string> csr = {"req", "-new", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  openssl(csr);
  // curl takes no wildcard under "localhost", so every bucket is named.
  std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const auto& bucket : m_buckets) names += ",DNS:" + bucket + ".localhost";
  write_text(m_dir / "ext.cnf", names + "\n");
  // Signs the server request with the CA and adds the subjectAltName list from ext.cnf.
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "2", "-extfile", "ext.cnf"});

  // The context must hold the certificate and key before the listener starts, since serve
  // handshakes with it.
  m_impl->tls.use_certificate_chain_file((m_dir / "server.pem").string());
  m_impl->tls.use_private_key_file((m_dir / "server.key").string(), asio::ssl::context::pem);

  m_listener = std::make_unique<LoopbackListener>([this](tcp::socket& socket) { serve(socket); });
  m_port = m_listener->port();
}

// Stops the listener while the TLS context and recorded state that serve reaches are still alive.
FakeObjectStore::~FakeObjectStore() { m_listener->stop(); }

nlohmann::ordered_json FakeObjectStore::credentials(const std::string& bucket, const std::string& key) const {
  return {{"sts_ak", m_keys.access_key},
          {"sts_sk", m_keys.secret_key},
          {"session_token", m_keys.session_token},
          {"host", host()},
          {"resource_bucket", bucket},
          {"resource_uri", key}};
}

// One-shot: serve takes it from the next request it reads in full, and can fill "{authorization}"
// and "{token}" in the body with that request's headers.
void FakeObjectStore::fail_next(int status, std::string body) {
  std::lock_guard lock(m_mutex);
  m_fail_next = std::make_pair(status, std::move(body));
}

// Reuses the failure slot with an empty body; serve adds a Location header when `location` is
// non-empty.
void FakeObjectStore::redirect_next(int status, std::string location) {
  std::lock_guard lock(m_mutex);
  m_fail_next = std::make_pair(status, std::string());
  m_fail_location = std::move(location);
}

// The next request read in full is recorded but gets no response.
void FakeObjectStore::drop_next() {
  std::lock_guard lock(m_mutex);
  m_drop_next = true;
}

std::vector<StoredRequest> FakeObjectStore::received() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

// A trickling connection reads 256 bytes every 500 ms for up to 120 seconds and then closes
// without replying; exchange consumes the flag, so only one connection trickles.
void FakeObjectStore::serve(tcp::socket& socket) {
  bool trickle = m_trickle_next.exchange(false);
  if (trickle) {
    // A small receive buffer, so the kernel cannot take the body at once.
    int size = 4096;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  asio::ssl::stream<tcp::socket&> stream(socket, m_impl->tls);
  boost::system::error_code ec;
  // A failed handshake returns before anything is recorded, so one-shot scripts stay armed for the
  // next request.
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  if (trickle) {
    char bytes[256];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until && !ec) {
      socket.read_some(asio::buffer(bytes), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return;
  }

  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  // Raised to 2^40 bytes because beast's default request body limit would reject large uploads.
  parser.body_limit(std::uint64_t(1) << 40);
  bhttp::read(stream, buffer, parser, ec);
  if (ec) return;
  auto& req = parser.get();

  StoredRequest record;
  record.method = std::string(req.method_string());
  record.target = std::string(req.target());
  for (const auto& field : req) record.headers.emplace_back(field.name_string(), field.value());
  record.size = req.body().size();
  record.body_sha256 = digest_hex(req.body());
  // "/dir/a%20b.glb?x" gives the key "dir/a b.glb".
  std::string raw_path = record.target.substr(0, record.target.find('?'));
  record.key = percent_decode(raw_path.empty() ? "" : raw_path.substr(1));
  std::string host = record.header("Host").value_or("");
  // With port 4443, Host "models.localhost:4443" gives bucket "models", while "localhost:4443" is
  // shorter than the suffix and leaves the bucket empty.
  std::string suffix = ".localhost:" + std::to_string(m_port);
  if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    record.bucket = host.substr(0, host.size() - suffix.size());
  // Moved only after the hash is taken; without m_keep_bodies, only the size and hash are kept.
  if (m_keep_bodies) record.body = std::move(req.body());
  check_signature(record);

  std::optional<std::pair<int, std::string>> failure;
  std::string location;
  bool drop = false;
  {
    // Takes all one-shot scripts and records the request in one locked step, so each scripted
    // reaction applies to exactly one request.
    std::lock_guard lock(m_mutex);
    failure.swap(m_fail_next);
    location.swap(m_fail_location);
    std::swap(drop, m_drop_next);
    m_received.push_back(record);
  }
  if (drop) return;

  bhttp::response<bhttp::string_body> res;
  res.version(11);
  if (failure) {
    std::string body = failure->second;
    replace_all(body, "{authorization}", record.header("Authorization").value_or(""));
    replace_all(body, "{token}", record.header("x-amz-security-token").value_or(""));
    res.result(static_cast<unsigned>(failure->first));
    res.body() = body;
    if (!location.empty()) res.set(bhttp::field::location, location);
  } else if (record.signed_ok || (m_accept_unsigned && !record.header("Authorization"))) {
    res.result(bhttp::status::ok);
  } else {
    res.result(bhttp::status::forbidden);
    res.body() = "<Error><Code>SignatureDoesNotMatch</Code><Message>" + record.problem + "</Message></Error>";
  }
  res.set(bhttp::field::content_type, "application/xml");
  res.prepare_payload();
  // One request per connection, matching the single read in serve.
  res.keep_alive(false);
  bhttp::write(stream, res, ec);
}

// Recomputes the SigV4 signature for region us-west-2 and service s3. The first rule that fails
// sets `problem` and returns, leaving signed_ok false.
void FakeObjectStore::check_signature(StoredRequest& r) const {
  auto fail = [&](std::string why) { r.problem = std::move(why); };
  std::string auth = r.header("Authorization").value_or("");
  const std::string algorithm = "AWS4-HMAC-SHA256 ";
  if (auth.compare(0, algorithm.size(), algorithm) != 0) return fail("no AWS4-HMAC-SHA256 Authorization");

  std::string credential, signed_list, signature;
  for (const auto& part : split(auth.substr(algorithm.size()), ',')) {
    std::string item = strip(part);
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (name == "Credential") credential = value;
    if (name == "SignedHeaders") signed_list = value;
    if (name == "Signature") signature = value;
  }
  // The scope must be "<access key>/<yyyymmdd>/us-west-2/s3/aws4_request", five parts.
  auto scope = split(credential, '/');
  if (scope.size() != 5 || scope[0] != m_keys.access_key || scope[2] != "us-west-2" || scope[3] != "s3" ||
      scope[4] != "aws4_request")
    return fail("bad credential scope: " + credential);

  std::string date = r.header("x-amz-date").value_or("");
  // x-amz-date is the 16-character form yyyymmddThhmmssZ, and its date must equal the scope's
  // date.
  if (date.size() != 16 || date.compare(0, 8, scope[1]) != 0) return fail("x-amz-date does not match the scope");
  if (r.header("x-amz-security-token") != m_keys.session_token) return fail("wrong session token");
  std::string payload = r.header("x-amz-content-sha256").value_or("");
  // The declared payload hash must be the real body hash, so a placeholder value instead of a hash
  // fails here.
  if (payload != r.body_sha256) return fail("payload hash does not match the body");
  if (std::find(m_buckets.begin(), m_buckets.end(), r.bucket) == m_buckets.end()) return fail("unknown bucket");
  std::string raw_path = r.target.substr(0, r.target.find('?'));
  if (r.target.find('?') != std::string::npos) return fail("unexpected query");
  // The path must be exactly the re-encoding of the decoded key, so "%2a" fails because it decodes
  // to '*' and re-encodes as "%2A".
  if (raw_path != "/" + s3_path_encode(r.key)) return fail("path is not the canonical encoding of the key");

  auto names = split(signed_list, ';');
  for (const char* needed : {"host", "x-amz-content-sha256", "x-amz-date", "x-amz-security-token"})
    if (std::find(names.begin(), names.end(), needed) == names.end()) return fail(std::string("unsigned ") + needed);
  // SigV4 lists signed headers in sorted order, and the canonical request below is built in the
  // list's order.
  if (!std::is_sorted(names.begin(), names.end())) return fail("signed headers not sorted");

  // The empty line after the path is the canonical query string, always empty because a query was
  // rejected above.
  std::string canonical = r.method + "\n" + raw_path + "\n\n";
  for (const auto& name : names) {
    auto value = r.header(name);
    if (!value) return fail("signed header missing: " + name);
    canonical += name + ":" + strip(*value) + "\n";
  }
  canonical += "\n" + signed_list + "\n" + payload;
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope[1] + "/us-west-2/s3/aws4_request\n" +
                        digest_hex(canonical);
  // Derives the signing key by chaining HMACs over the date, region, service and "aws4_request".
  std::string key = hmac_sha256("AWS4" + m_keys.secret_key, scope[1]);
  for (const char* step : {"us-west-2", "s3", "aws4_request"}) key = hmac_sha256(key, step);
  std::string expected = hmac_sha256(key, to_sign);
  // The comparison is against lowercase hex, so an upper-case signature does not match.
  if (to_hex(reinterpret_cast<const unsigned char*>(expected.data()), expected.size()) != signature)
    return fail("signature does not match");
  r.signed_ok = true;
}

}  // namespace testsupport
