// The adapter's data folder and its parts:
//
//   <home>/AppData/Roaming/Brennick3/ctp/            the data folder
//   <home>/AppData/Roaming/Brennick3/ctp/log/        <account id>.log and its one backup
//   <home>/AppData/Roaming/Brennick3/ctp/flow/<id>/  the trader API's flow files and datav300.db
//
// <home> is $USERPROFILE, else $HOME (empty when neither is set: the folders then lie under the working
// folder). Every missing level is made; failures are ignored here and show where the files are opened.
// The account id must have passed IsValidAccountId (command_line.h) before it becomes a path.
#pragma once

#include <string>

namespace yv::kestrion {

struct DataFolders {
  std::string data;          // ends with "/"
  std::string log_file;      // data + "log/" + account id + ".log"
  std::string flow_root;     // data + "flow/"
  std::string account_flow;  // flow_root + account id + "/"
};

// The paths for `account_id` under `home`; nothing is made.
DataFolders DataFoldersFor(const std::string& home, const std::string& account_id);
// $USERPROFILE, else $HOME, else "".
std::string HomeFromEnvironment();
// Makes the data, log and flow folders (every missing level).
void MakeDataFolders(const DataFolders& folders);
// Makes the per-account flow folder (every missing level).
void MakeAccountFolder(const DataFolders& folders);

}  // namespace yv::kestrion
