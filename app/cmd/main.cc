// yvterm-serv: the terminal server. The command tree arrives with the server frame.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::printf("yvterm-serv 3.0.0\n");
    return 0;
  }
  std::printf("Usage:\n  yvserv [command]\n\nAvailable Commands:\n  serve\n  syncdb\n  version\n  genconf\n");
  return argc > 1 ? 1 : 0;
}
