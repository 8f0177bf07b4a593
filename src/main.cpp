#include "features/modules.hpp"
#include "shell/cli.hpp"

#include <string_view>

int main(int argc, char** argv) {
  std::string_view typed = argc > 0 && argv[0] ? argv[0] : "";
  std::string name(typed.substr(typed.rfind('/') + 1));
  // The composition root: the shell runs the commands the features provide.
  return zivodozu::shell::main(zivodozu::features::MODULES(), std::vector<std::string>(argv + 1, argv + argc), name);
}
