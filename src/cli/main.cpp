#include <cstdio>

#include "halcyra/build_config.hpp"

int main() {
  std::fputs("halcyra-installer-core ", stdout);
  std::fwrite(halcyra::build::kVersion.data(), 1, halcyra::build::kVersion.size(), stdout);
  std::fputs("\n", stdout);
  return 0;
}
