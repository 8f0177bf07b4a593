// What may name a stored account.
#pragma once

#include "layers.hpp"

#include <string>

namespace zivodozu::app {

// Refuses "." and "..": the account page addresses an account by its name
// as one path segment, and browsers resolve those two before sending, so
// such an account could be neither activated nor deleted there.
// InvalidValue "无效的账号名: {name}（不能是 . 或 ..）".
void check_account_name(const std::string& name);

}  // namespace zivodozu::app
