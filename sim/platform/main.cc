// yvplat-sim: stand-in for the remote platform services.
#include <cstdio>

int main() {
  std::printf("usage: yvplat-sim --listen HOST:PORT [--fixture FILE] [--control HOST:PORT]\n");
  return 0;
}
