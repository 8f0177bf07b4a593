// ZivodOzuent: every authenticated call to the studio goes through here.
// The core settles the credentials once at construction, keeps the JWT
// fresh from the session cookie, and turns one JSON call into at most a
// handful of exchanges (transient retries plus one re-mint).
#pragma once

#include "layers.hpp"

#include "app/accounts.hpp"
#include "app/config.hpp"
#include "app/output.hpp"
#include "studio/errors.hpp"
#include "engine/http.hpp"
#include "engine/json_text.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zivodozu::studio {

// Query parameters in their order; a null value means "absent" and is dropped.
using Params = std::vector<std::pair<std::string, Json>>;

inline constexpr int TRANSIENT_STATUS[] = {429, 500, 502, 503, 504};
inline constexpr int RETRY_ATTEMPTS = 4;        // exchanges per call, all counted
inline constexpr double RETRY_BACKOFF = 1.5;    // seconds, times the attempt number
inline constexpr int TOKEN_MARGIN_SECONDS = 120;  // a JWT this close to expiry is renewed
inline constexpr double REQUEST_TIMEOUT = 30;   // per network wait, not per exchange
inline constexpr const char* USER_AGENT = "zivodozu/2.0.0 (Mozilla/5.0; AI Agent Client)";
inline constexpr const char* DEVICE_HEADER = "x-kavro-device-id";
extern const char* const NO_CREDENTIALS;
// The model file formats the studio imports.
inline constexpr const char* MODEL_FORMATS[] = {"glb", "obj", "fbx", "stl"};

// Where a client takes its credentials from. Every field is optional; an
// empty string counts as absent. Stores left null are read from their
// default files and owned by the client.
struct ClientSources {
  std::optional<std::string> token;      // --token
  std::optional<std::string> device_id;  // --device-id
  std::optional<std::string> api_base;   // --api-base
  std::optional<std::string> account;    // --account, or the attempt's account
  Accounts* accounts = nullptr;
  Config* config = nullptr;
  // Held around the client's reads and writes of `accounts` when other
  // threads share the store (the account web service); never during a
  // network exchange.
  std::mutex* accounts_lock = nullptr;
};

// Where the effective device id of the settings comes from, for messages.
std::string device_id_origin();

// The KavroAPIError raised when there is neither a token nor a cookie.
KavroAPIError no_credentials_error();

// A success answer of the studio as JSON; null when empty. Text that is
// not JSON (or holds a number beyond a double) is an InvalidValue naming
// the request.
Json parse_answer(const std::string& body, const std::string& method, const std::string& endpoint);

// api_base + endpoint, with the non-null params form-encoded after "?".
std::string build_url(const std::string& api_base, const std::string& endpoint, const Params& params = {});

// application/x-www-form-urlencoded encoding of one value (space as "+").
std::string form_encode(const std::string& text);

class ZivodOzuent {
 public:
  // Settles every credential source; sends nothing.
  explicit ZivodOzuent(const ClientSources& sources = {});

  ZivodOzuent(const ZivodOzuent&) = delete;
  ZivodOzuent& operator=(const ZivodOzuent&) = delete;

  Config& config() { return *m_config; }
  Accounts& accounts() { return *m_accounts; }
  const std::optional<std::string>& account_name() const { return m_account_name; }
  const std::optional<std::string>& token() const { return m_token; }
  const std::optional<std::string>& cookie() const { return m_cookie; }
  const std::string& device_id() const { return m_device_id; }
  const std::string& api_base() const { return m_api_base; }
  bool auto_refresh() const { return m_auto_refresh; }
  // "env", "account", or nothing.
  const std::optional<std::string>& token_source() const { return m_token_source; }

  // True when the held JWT is missing, unreadable or expires within 120 s.
  bool token_expiring() const;
  // Mints a JWT from the cookie and stores it in the selected account,
  // when that account still holds the cookie it was minted from.
  bool refresh_token();
  // The preflight: mint when needed, fail when there is nothing to send.
  void ensure_credentials();

  // The headers of every studio call, in their order. A token or device id
  // holding a CR, LF or NUL raises InvalidValue naming where it came from.
  std::vector<http::Header> headers() const;

  // One JSON call with retries and at most one re-mint; null for an empty answer.
  Json request(const std::string& method, const std::string& endpoint, const Params& params = {},
               const Json& body = nullptr);
  // The `data` member of the answer; null when the answer is empty or has none.
  Json get_data(const std::string& method, const std::string& endpoint, const Json& body = nullptr,
                const Params& params = {});

  // The pause between attempts; tests swap it to record instead of sleep.
  using Pause = std::function<void(double seconds)>;
  void set_pause(Pause pause) { m_pause = std::move(pause); }
  // Where uploads and downloads show their meters; nowhere until set.
  void set_output(Out& out) { m_out = &out; }

 private:
  // One exchange; not for use outside request().
  Json _raw_request(const std::string& method, const std::string& endpoint, const Params& params,
                    const Json& body);

  std::unique_ptr<Config> m_own_config;
  std::unique_ptr<Accounts> m_own_accounts;
  Config* m_config = nullptr;
  Accounts* m_accounts = nullptr;
  std::mutex* m_accounts_lock = nullptr;
  std::optional<std::string> m_account_name;
  std::optional<std::string> m_token;
  std::optional<std::string> m_cookie;
  std::string m_device_id;
  std::string m_api_base;
  bool m_auto_refresh = true;
  std::optional<std::string> m_token_source;
  std::string m_token_origin, m_cookie_origin, m_device_origin;
  Pause m_pause;
  Out* m_out = nullptr;

  StatusLine::Write meter_writer() const { return m_out ? m_out->status_writer() : StatusLine::Write(); }

  std::string masked(std::string text) const;
  std::optional<std::string> masked(std::optional<std::string> text) const;

 public:
  // ---------------------------------------------------------------------
  // Studio endpoints (implemented in client_endpoints.cpp)
  // ---------------------------------------------------------------------

  // Called when a task's progress changes: status, progress (0 when
  // absent), left_time (-1 when absent) and the whole progress record.
  using ProgressCallback =
      std::function<void(const Json& status, const Json& progress, const Json& left_time, const Json& record)>;

  // Progress records of the given operator ids (one id as a string, or an
  // array); an empty array when the studio sends nothing.
  Json progress(const Json& operator_ids);
  Json project_detail(const std::string& project_id, const std::string& locale = "zh-CN");
  // The project's current operator; an empty object when there is none.
  Json project_operator(const std::string& project_id);
  // Node names of the project's current model file (the part names).
  Json part_names(const std::string& project_id);
  Json payment_profile();
  Json quota();
  Json assets(const std::string& asset_type = "mine", const std::string& type = "model", long long page = 1,
              long long size = 20, long long offset = 0, const std::string& locale = "zh-CN");
  // The signed link of an operator's file; null when the studio gives none.
  Json download_url(const std::string& operator_id, const std::string& file_name);
  // Starts a format conversion ("export" itself is a reserved word).
  Json export_(const std::string& project_id, const std::string& operator_id, const std::string& export_format,
               const std::string& name = "model", const std::string& model_version = "default");
  // Polls until the task succeeds; TaskFailed when it fails, KavroTimeout
  // when `timeout` seconds pass first. `on_progress` hears of changed
  // progress only; `on_poll` of every record read, changed or not, so a
  // listener far away can tell a queued task from a lost connection.
  Json wait_task(const std::string& operator_id, double timeout = 900, double poll_interval = 3,
                 const ProgressCallback& on_progress = {},
                 const std::function<void(const Json& record)>& on_poll = {});
  // Streams a signed link into a file; returns `output_path` unchanged.
  std::string download(const std::string& url, const std::string& output_path);

  // ---------------------------------------------------------------------
  // Uploads (implemented in client_uploads.cpp)
  // ---------------------------------------------------------------------

  // Uploads and audits a png/jpg/webp image; the image object that the
  // generation requests carry: bucket, key, image_audit_result, image_source.
  Json upload_image(const std::string& path);
  // Uploads a glb/obj/fbx/stl model; {format, model: {bucket, key}, name}.
  Json upload_model(const std::string& path);
};

}  // namespace zivodozu::studio
