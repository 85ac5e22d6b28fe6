// ctp-sim-front: a simulated CTP trading front on loopback.
#include <cstdio>

int main() {
  std::printf("usage: ctp-sim-front --listen HOST:PORT --fixture FILE [--control HOST:PORT]\n");
  return 0;
}
