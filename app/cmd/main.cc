// yvterm-serv: the terminal server. Starts the diagnostics listener, gathers the device information, runs
// the command tree and exits with its status.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/cmd/command_tree.h"
#include "app/cmd/version_info.h"
#include "app/serv/run.h"
#include "app/serv/sync_db.h"
#include "platform/core/util/device_info.h"
#include "platform/core/util/diag_listener.h"

namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  yv::DiagnosticsOptions diag_options;
  diag_options.health_text = "yvterm-serv ok\n";
  std::unique_ptr<yv::DiagnosticsListener> diagnostics = yv::StartDiagnosticsOrReport(diag_options, std::cerr);

  const auto system = yv::NewLinuxSystemInfoSource();
  const yv::DeviceInfo mfp = yv::GatherDeviceInfo(*system, std::cout);

  yv::cmd::CommandEnv env{
      std::cout,
      std::cerr,
      GetEnv,
      {},
      {std::string(yv::cmd::Version()), std::string(yv::cmd::BuildTime()), std::string(yv::cmd::GitHash())},
      mfp,
      {}};
  // Schema creation of `syncdb` and of a first `serve`, and the server itself.
  env.hooks.sync_db = yv::serv::SyncDbCommand;
  env.hooks.run = [](yv::cmd::ServeContext& context) {
    return yv::serv::Run(context.config, context.build_time, context.loggers, context.device);
  };
  const int status = yv::cmd::Execute(std::vector<std::string>(argv + 1, argv + argc), env);
  std::cout.flush();
  if (diagnostics) diagnostics->Stop();
  return status;
}
