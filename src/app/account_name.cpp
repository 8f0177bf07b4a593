#include "app/account_name.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/argparse.hpp"

namespace zivodozu::app {
namespace {

// As a shell word: names with blanks or quotes still paste as one argument.
std::string shell_word(const std::string& name) {
  bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789@._+-=:/") == std::string::npos;
  if (plain) return name;
  std::string quoted = "'";
  for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

void check_account_name(const std::string& name) {
  if (name == "." || name == "..") throw InvalidValue("无效的账号名: " + name + "（不能是 . 或 ..）");
}

std::string unknown_account_hint(const std::vector<std::string>& names, const std::string& name,
                                 const std::string& command, bool list_named) {
  for (const auto& stored : names)
    if (stored == name) return "";
  if (names.empty()) return "还没有保存任何账号：用 zivodozu account add --cookie - 粘贴 cookie 添加";
  std::string wanted = text::lower_ascii(name);
  std::string close;
  for (const auto& stored : names)
    if (!wanted.empty() && text::lower_ascii(stored).rfind(wanted + "@", 0) == 0) {
      close = stored;
      break;
    }
  if (close.empty()) {
    std::vector<std::string> lowered;
    for (const auto& stored : names) lowered.push_back(text::lower_ascii(stored));
    std::string match = engine::argparse::closest_name(wanted, lowered);
    for (size_t i = 0; i < names.size() && close.empty(); ++i)
      if (!match.empty() && lowered[i] == match) close = names[i];
  }
  if (!close.empty())
    return "是不是 " + close + "？账号名要写全：" + command + " " + shell_word(close) +
           (list_named ? "" : "（全部账号：zivodozu account list）");
  return list_named ? "" : "已保存的账号名用 zivodozu account list 查看";
}

}  // namespace zivodozu::app
