// The CTP channel adapter: one source, three builds (see CMakeLists.txt).
#include <cstdio>

#ifndef KESTRION_NAME
#define KESTRION_NAME "kestrion"
#endif

int main() {
  std::printf("usage: %s --rpc PORT --token TOKEN --account_id ID [--heartbeat SECONDS]\n", KESTRION_NAME);
  return 0;
}
