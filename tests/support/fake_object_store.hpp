// An S3-style object store on 127.0.0.1 over HTTPS, standing in for the
// store that uploads go to. Buckets are sub-domains of "localhost:PORT"
// ("https://{bucket}.localhost:PORT/{key}"); its certificate names each
// test bucket, and is signed by a CA made for the store (ca_file()), which
// the program trusts through SSL_CERT_FILE / CURL_CA_BUNDLE.
//
// Each PUT is checked with a Signature Version 4 implementation of the
// store's own (not the program's): the signature over the four signed
// headers, the credentials, the payload hash against the bytes received,
// and that the path is the canonical encoding of the key. A valid request
// is answered 200, any other 403 with the reason. Everything received is
// recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_listener.hpp"
#include "process.hpp"

namespace testsupport {

struct StoredRequest {
  std::string method;
  std::string target;  // as sent, still encoded
  std::string bucket;  // from the Host header
  std::string key;     // the decoded path without its leading "/"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // empty unless bodies are kept
  std::uint64_t size = 0;
  std::string body_sha256;
  bool signed_ok = false;
  std::string problem;  // why the signature check failed

  std::optional<std::string> header(const std::string& name) const;
};

// The temporary credentials the store accepts.
struct StoreKeys {
  std::string access_key = "ASIATESTACCESSKEY";
  std::string secret_key = "test/secret+key/0123456789";
  std::string session_token = "FwoGZXIvYXdzEXAMPLE-session-token";
};

class FakeObjectStore {
 public:
  using Keys = StoreKeys;

  explicit FakeObjectStore(std::vector<std::string> buckets = {"kavro-test"}, Keys keys = Keys());
  ~FakeObjectStore();
  FakeObjectStore(const FakeObjectStore&) = delete;
  FakeObjectStore& operator=(const FakeObjectStore&) = delete;

  unsigned short port() const { return m_port; }
  std::string host() const { return "localhost:" + std::to_string(m_port); }
  std::string ca_file() const { return (m_dir / "ca.pem").string(); }
  const Keys& keys() const { return m_keys; }

  // The data of a temporary_token answer for one object of this store.
  nlohmann::ordered_json credentials(const std::string& bucket, const std::string& key) const;

  // The next request is answered with this status and body instead; in the
  // body "{authorization}" and "{token}" stand for what the request carried,
  // as stores that echo the request do.
  void fail_next(int status, std::string body);
  // The next request is answered with this 3xx status and a Location header.
  void redirect_next(int status, std::string location);
  // The next request is read and its connection closed without an answer.
  void drop_next();
  // The next connection's bytes are taken a few hundred a second, below
  // any rate worth waiting for, until the client gives up; not recorded.
  void trickle_next() { m_trickle_next = true; }
  // Requests without Authorization are stored too (for comparing with
  // unsigned uploads); they are still recorded as not signed.
  void accept_unsigned(bool on) { m_accept_unsigned = on; }
  // Keep received bodies in memory (on by default).
  void keep_bodies(bool on) { m_keep_bodies = on; }

  std::vector<StoredRequest> received() const;

 private:
  struct Impl;
  void serve(boost::asio::ip::tcp::socket& socket);
  void check_signature(StoredRequest& request) const;

  Keys m_keys;
  std::vector<std::string> m_buckets;
  TempDir m_dir;
  std::unique_ptr<Impl> m_impl;
  std::unique_ptr<LoopbackListener> m_listener;  // started last, stopped first
  unsigned short m_port = 0;
  std::atomic<bool> m_accept_unsigned{false};
  std::atomic<bool> m_keep_bodies{true};
  std::atomic<bool> m_trickle_next{false};

  mutable std::mutex m_mutex;
  std::optional<std::pair<int, std::string>> m_fail_next;
  std::string m_fail_location;
  bool m_drop_next = false;
  std::vector<StoredRequest> m_received;
};

}  // namespace testsupport
