#include "app/account_name.hpp"

#include "base/failure.hpp"

namespace zivodozu::app {

void check_account_name(const std::string& name) {
  if (name == "." || name == "..") throw InvalidValue("无效的账号名: " + name + "（不能是 . 或 ..）");
}

}  // namespace zivodozu::app
