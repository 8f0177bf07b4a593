// account add | list | use | remove | show: the stored studio accounts.
#include "features/common.hpp"
#include "studio/auth.hpp"
#include "studio/client.hpp"
#include "app/account_name.hpp"
#include "app/defaults.hpp"
#include "base/failure.hpp"
#include "features/modules.hpp"
#include "engine/interrupt.hpp"
#include "engine/fsutil.hpp"
#include "engine/prompt.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace zivodozu::features {
namespace {

using json_text::member;
using text::trim;

// Positions where each UTF-8 character starts, so lengths and cuts count
// characters as the user sees them, not bytes.
std::vector<size_t> char_starts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// A pasted cookie is a few kilobytes at most; anything far larger is the
// wrong file or an endless stream, refused before it fills memory.
constexpr size_t COOKIE_LIMIT = 64 * 1024;
const char* const COOKIE_TOO_LONG = "cookie 过长（超过 64 KiB）";

// Never shows enough of a cookie to replay it.
Json _mask(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return nullptr;
  return auth::mask_secret(value.get_ref<const std::string&>());
}

Json _fmt(const Json& epoch) {
  if (json_text::is_empty(epoch)) return nullptr;
  if (epoch.is_number()) {
    // A time beyond the calendar is shown as the number it is.
    auto seconds = auth::epoch_seconds(epoch);
    if (!seconds) return epoch;
    std::time_t t = static_cast<std::time_t>(*seconds);
    std::tm local{};
    char text[64];
    if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
      return epoch;
    return std::string(text);
  }
  return epoch.is_string() ? epoch : Json(json_text::human(epoch));
}

std::string or_text(const Json& value, const std::string& fallback) {
  return json_text::is_empty(value) ? fallback : json_text::human(value);
}


Json identity_of(const Json& record) {
  const Json& email = member(record, "email");
  return json_text::is_empty(email) ? member(record, "user_id") : email;
}

// At most COOKIE_LIMIT bytes of `fd`, to its end; InvalidValue when more.
std::string read_limited(int fd, const std::string& name) {
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      interrupt::check();
      continue;
    }
    if (n < 0) throw OtherFailure(fsutil::errno_text(errno, name));
    if (n == 0) return content;
    if (content.size() + static_cast<size_t>(n) > COOKIE_LIMIT) throw InvalidValue(COOKIE_TOO_LONG);
    content.append(buf, static_cast<size_t>(n));
  }
}

std::string read_cookie_file(const std::string& path) {
  fsutil::RegularFile file(path);
  return read_limited(file.fd(), path);
}

std::string api_host() {
  std::string base = DEFAULT_API_BASE;
  auto scheme = base.find("://");
  if (scheme != std::string::npos) base = base.substr(scheme + 3);
  return base.substr(0, base.find_first_of("/:"));
}

struct AddOptions {
  std::string name;
  std::string cookie;
  std::string cookie_file;
};

void declare_add(Binder<AddOptions>& b) {
  b.option({"--name"}, &AddOptions::name).help("账号名（默认取邮箱/用户 id）");
  b.option({"--cookie"}, &AddOptions::cookie).help("cookie 值，或整条 Cookie 串；传 - 从 stdin 读取");
  b.option({"--cookie-file"}, &AddOptions::cookie_file).path().help("从文件读取 cookie");
}

// --cookie-file, else --cookie ("-": standard input), else a hidden prompt.
std::string read_cookie(Context& ctx, const AddOptions& o) {
  std::string cookie;
  if (!o.cookie_file.empty()) {
    cookie = trim(read_cookie_file(o.cookie_file));
  } else if (o.cookie == "-") {
    cookie = trim(read_limited(STDIN_FILENO, "<stdin>"));
  } else if (!o.cookie.empty()) {
    cookie = trim(o.cookie);
  } else {
    ctx.out.hint("请粘贴 cookie（整条 Cookie 字符串，或仅 ory_kratos_session 的值），回车结束：");
    ctx.out.hint("  提示：浏览器 DevTools → Network → 任意 " + api_host() +
                 " 请求 → Request Headers → Cookie 整条复制");
    std::optional<std::string> line;
    try {
      line = prompt::read_hidden("cookie: ", COOKIE_LIMIT);
    } catch (const Interrupted&) {
      // Ctrl+C at the prompt cancels the addition like end of input does;
      // a termination request still ends the program as one.
      if (interrupt::signal_number() != SIGINT) throw;
      interrupt::clear();
    }
    if (!line) throw ExitRequest("已取消");
    if (line->size() > COOKIE_LIMIT) throw InvalidValue(COOKIE_TOO_LONG);
    cookie = trim(*line);
  }
  // The cookie goes into a JSON file; bytes that are not text would make
  // that file unwritable later, so refuse them now with a plain message.
  try {
    (void)Json(cookie).dump();
  } catch (const Json::exception&) {
    throw InvalidValue("cookie 不是有效的 UTF-8 文本");
  }
  return cookie;
}

void add(Context& ctx, const AddOptions& o) {
  check_account_name(o.name);
  std::string cookie = auth::normalize_cookie(read_cookie(ctx, o));
  std::string api_base = ctx.config.api_base();
  std::string device_id = ctx.config.device_id();
  auth::check_header_value(device_id, device_id_origin());
  auto [token, session_end] = auth::mint_token(api_base, cookie, device_id);

  Json user_id, email;
  try {
    std::tie(user_id, email) = auth::fetch_identity(api_base, cookie, device_id);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    // The identity only names the account; the JWT is what matters.
  }

  std::string name = o.name;
  if (name.empty()) name = or_text(email, "");
  if (name.empty()) name = or_text(user_id, "");
  if (name.empty()) name = "default";

  ctx.accounts.add(name, cookie, token, session_end, user_id, email);
  auto active = ctx.accounts.active_name();
  Json payload = {
      {"added", name},
      {"active", active ? Json(*active) : Json()},
      {"email", email},
      {"user_id", user_id},
      {"session_expires_at", _fmt(session_end)},
  };
  ctx.out.data(payload, [&] {
    ctx.out.line("✅ 账号已保存: " + name);
    ctx.out.line("身份      : " + or_text(json_text::is_empty(email) ? user_id : email, "未知"));
    ctx.out.line("会话有效期: " + or_text(payload["session_expires_at"], "未知"));
    ctx.out.line("之后无需浏览器，CLI 会自动用 cookie 续期 JWT");
    // The name is what --account takes; one taken from the e-mail is long.
    if (o.name.empty())
      ctx.out.line("💡 账号名就是 " + name + "：其他命令用 --account " + name +
                   " 选它；想用短名字，添加时加 --name（如 --name work）");
    else
      ctx.out.line("💡 其他命令用 --account " + name + " 选这个账号，如 zivodozu --account " + name + " balance");
  });
}

void list(Context& ctx, const NoOptions&) {
  auto active = ctx.accounts.active_name();
  Json items = Json::array();
  for (const auto& name : ctx.accounts.names()) {
    Json record = ctx.accounts.get(name)->record;
    items.push_back({
        {"name", name},
        {"active", active && *active == name},
        {"email", member(record, "email")},
        {"user_id", member(record, "user_id")},
        {"session_expires_at", _fmt(member(record, "session_expires_at"))},
        {"cookie", _mask(member(record, "cookie"))},
    });
  }
  Json payload = {{"active", active ? Json(*active) : Json()}, {"accounts", items}};
  ctx.out.data(payload, [&] {
    if (items.empty()) {
      ctx.out.line("暂无账号。用 `zivodozu account add` 粘贴 cookie 添加。");
      return;
    }
    for (const auto& item : items) {
      std::string name = item["name"].get<std::string>();
      size_t chars = char_starts(name).size();
      if (chars < 20) name.append(20 - chars, ' ');
      ctx.out.line(std::string(item["active"].get<bool>() ? "*" : " ") + " " + name + " " +
                   or_text(identity_of(item), "-") + "  (会话至 " + or_text(item["session_expires_at"], "未知") +
                   ")");
    }
  });
}

// use and remove: the account named.
struct NameOptions {
  std::string name;
};

void declare_name(Binder<NameOptions>& b) { b.positional("name", &NameOptions::name).values_from(ACCOUNT_NAMES); }

void use(Context& ctx, const NameOptions& o) {
  const std::string& name = o.name;
  try {
    ctx.accounts.use(name);
  } catch (const NotFound&) {
    throw with_hint(InvalidValue("账号不存在: " + name + "（可用 `zivodozu account list` 查看）"),
                    unknown_account_hint(ctx.accounts.names(), name, "zivodozu account use", true));
  }
  ctx.out.data(Json{{"active", name}}, [&] { ctx.out.line("✅ 当前账号已切换为 " + name); });
}

void remove(Context& ctx, const NameOptions& o) {
  const std::string& name = o.name;
  try {
    ctx.accounts.remove(name);
  } catch (const NotFound&) {
    throw with_hint(InvalidValue("账号不存在: " + name),
                    unknown_account_hint(ctx.accounts.names(), name, "zivodozu account remove", false));
  }
  auto active = ctx.accounts.active_name();
  ctx.out.data(Json{{"removed", name}, {"active", active ? Json(*active) : Json()}},
               [&] { ctx.out.line("✅ 已删除账号 " + name); });
}

// show: the named account, else the active one; a name given empty is
// looked up as it stands.
struct ShowOptions {
  std::optional<std::string> name;
};

void declare_show(Binder<ShowOptions>& b) {
  b.positional("name", &ShowOptions::name).values_from(ACCOUNT_NAMES);
}

void show(Context& ctx, const ShowOptions& o) {
  auto entry = o.name ? ctx.accounts.get(*o.name) : ctx.accounts.get();
  if (!entry || json_text::is_empty(entry->record)) {
    if (!o.name)
      throw with_hint(InvalidValue("账号不存在: (无当前账号)"),
                      ctx.accounts.names().empty()
                          ? unknown_account_hint({}, "", "", false)
                          : "用 zivodozu account use <名字> 选一个当前账号，或 zivodozu account show <名字> 查看某个账号");
    const std::string& name = *o.name;
    throw with_hint(InvalidValue("账号不存在: " + name),
                    unknown_account_hint(ctx.accounts.names(), name, "zivodozu account show", false));
  }
  const Json& record = entry->record;
  bool is_active = ctx.accounts.active_name() == entry->name;
  Json payload = {
      {"name", entry->name},
      {"active", is_active},
      {"email", member(record, "email")},
      {"user_id", member(record, "user_id")},
      {"cookie", _mask(member(record, "cookie"))},
      {"session_expires_at", _fmt(member(record, "session_expires_at"))},
      {"added_at", _fmt(member(record, "added_at"))},
  };
  ctx.out.data(payload, [&] {
    ctx.out.line("账号      : " + entry->name + (is_active ? " (当前)" : ""));
    ctx.out.line("身份      : " + or_text(identity_of(record), "未知"));
    ctx.out.line("Cookie    : " + json_text::human(payload["cookie"]));
    ctx.out.line("会话有效期: " + or_text(payload["session_expires_at"], "未知"));
  });
}

void register_account(argparse::Parser& commands) {
  auto& account = commands.add_command("account", "账号管理（粘贴 cookie，多账号切换）");
  account.add_command_slot("account_action", "{add,list,use,remove,show}", true);

  command<declare_add, add>(account.add_command("add", "添加账号（粘贴 cookie，无需浏览器）"));
  command<list>(account.add_command("list", "列出所有账号"));
  command<declare_name, use>(account.add_command("use", "切换当前账号"));
  command<declare_name, remove>(account.add_command("remove", "删除账号"));
  command<declare_show, show>(account.add_command("show", "查看账号详情"));
}

// Standard input carries the protocol when the command runs as an agent's
// tool: it must never read its cookie from there, nor prompt for it on
// whatever terminal the host has.
Json tool_arguments(const std::vector<std::string>& words, const Json& arguments) {
  if (words.size() < 2 || words[1] != "add" || !json_text::member(arguments, "cookie_file").is_null()) return arguments;
  const Json& cookie = json_text::member(arguments, "cookie");
  if (!cookie.is_string() || cookie == "" || cookie == "-")
    throw InvalidValue("作为工具添加账号时需给出 cookie 或 cookie_file（不能交互输入，也不能从 stdin 读取）");
  return arguments;
}

}  // namespace

const Module account_mgmt{
    .register_commands = register_account, .no_credentials = true, .tool_arguments = tool_arguments};

}  // namespace zivodozu::features
