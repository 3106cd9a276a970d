#include <cstdio>
#include <cstring>

#include "cli/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::printf("kestrum (%s)\n", kestrum::cli::kVersion);
    return 0;
  }
  std::fprintf(stderr, "kestrum: the documentation run is not built yet\n");
  return 1;
}
