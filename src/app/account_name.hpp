// What may name a stored account.
#pragma once

#include "layers.hpp"

#include <string>
#include <vector>

namespace zivodozu::app {

// Refuses "." and "..": the account page addresses an account by its name
// as one path segment, and browsers resolve those two before sending, so
// such an account could be neither activated nor deleted there.
// InvalidValue "无效的账号名: {name}（不能是 . 或 ..）".
void check_account_name(const std::string& name);

// The next step when `name` is not among the stored `names`: the stored
// name it most likely means (the e-mail whose part before "@" it is, or
// one a typo away) with `command` ("zivodozu account show", say) run on
// it, or where to see them all; empty when there is nothing to add.
std::string unknown_account_hint(const std::vector<std::string>& names, const std::string& name,
                                 const std::string& command, bool list_named);

}  // namespace zivodozu::app
