// The CTP channel adapter: one source, three builds, one per edition of the trader API (CMakeLists.txt):
// kestrion-se, kestrion-se-sim and kestrion.
#include "tradegw-direct/tgw-ctp/src/adapter_main.h"
#include "tradegw-direct/tgw-ctp/src/kestrion.h"

int main(int argc, char** argv) { return yv::kestrion::RunAdapter(argc, argv, yv::kestrion::MakeKestrion); }
