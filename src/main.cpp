#include "cli.hpp"

int main(int argc, char** argv) { return zivodozu::main(std::vector<std::string>(argv + 1, argv + argc)); }
