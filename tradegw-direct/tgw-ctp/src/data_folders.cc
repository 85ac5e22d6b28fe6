#include "tradegw-direct/tgw-ctp/src/data_folders.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace yv::kestrion {
namespace {

void MakeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

}  // namespace

DataFolders DataFoldersFor(const std::string& home, const std::string& account_id) {
  DataFolders f;
  std::string base = home;
  if (!base.empty() && base.back() != '/') base += '/';
  f.data = base + "AppData/Roaming/Brennick3/ctp/";
  f.log_file = f.data + "log/" + account_id + ".log";
  f.flow_root = f.data + "flow/";
  f.account_flow = f.flow_root + account_id + "/";
  return f;
}

std::string HomeFromEnvironment() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

void MakeDataFolders(const DataFolders& folders) {
  MakeAll(folders.data + "log");
  MakeAll(folders.flow_root);
}

void MakeAccountFolder(const DataFolders& folders) { MakeAll(folders.account_flow); }

}  // namespace yv::kestrion
