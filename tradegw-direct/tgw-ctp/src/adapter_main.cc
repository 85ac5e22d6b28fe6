#include "tradegw-direct/tgw-ctp/src/adapter_main.h"

#include <log4cplus/initializer.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tradegw-direct/tgw-ctp/src/account_lock.h"
#include "tradegw-direct/tgw-ctp/src/command_line.h"
#include "tradegw-direct/tgw-ctp/src/data_folders.h"
#include "tradegw-direct/tgw-ctp/src/event_loop.h"
#include "tradegw-direct/tgw-ctp/src/server_link.h"
#include "tradegw-direct/tgw-ctp/src/settings.h"

namespace yv::kestrion {
namespace {

// Reports that are still being sent when the adapter stops get this long.
constexpr std::chrono::milliseconds kStopDrain{1500};

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int RunAdapter(int argc, char** argv, const SessionFactory& make_session) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* env_token = std::getenv(kTokenEnvironment);
  const char* token_fd = std::getenv(kTokenDescriptorEnvironment);
  std::string token = token_fd != nullptr ? ReadTokenDescriptor(token_fd) : std::string();
  if (token.empty() && env_token != nullptr) token = env_token;
  const CommandLineOutcome command_line = ParseCommandLine(args, token);
  // The token leaves no trace in the process's argument or environment memory (what ps shows).
  ScrubToken(argc, argv, command_line.options.token);
  if (env_token != nullptr) std::memset(const_cast<char*>(env_token), 'x', std::strlen(env_token));
  switch (command_line.kind) {
    case CommandLineOutcome::Kind::kVersion:
    case CommandLineOutcome::Kind::kHelp:
      PrintLine(command_line.text);
      return kExitOk;
    case CommandLineOutcome::Kind::kError:
      PrintLine(command_line.text);
      return kExitFailure;
    case CommandLineOutcome::Kind::kRun:
      break;
  }
  const AdapterOptions& options = command_line.options;

  // Everything the adapter makes (folders, its log, the order-id store, the broker API's flow files) is the
  // user's alone.
  umask(077);
  const AdapterSettings settings = LoadSettings(kSettingsFileName);
  const DataFolders folders = DataFoldersFor(HomeFromEnvironment(), options.account_id);
  MakeDataFolders(folders);
  log4cplus::Initializer log_library;
  std::unique_ptr<Log4cplusLog> log = Log4cplusLog::Open(folders.log_file, LogLevelFromSetting(settings.log_level));
  log->Info(std::string(53, '='));
  log->Info(kVersionLine);
  log->Info("start ctp ......");

  // One adapter of the account at a time: one still running (an earlier server's, or one a newer login
  // replaced) is ended before this one asks for its login and trades.
  Result<std::unique_ptr<AccountLock>> lock = AccountLock::Take(folders.lock_file, *log);
  if (!lock.ok()) {
    log->Error(lock.status().message());
    return kExitFailure;
  }

  LinkSettings link_settings;
  link_settings.server_address = options.server_address;
  link_settings.bearer = options.bearer;
  link_settings.account_id = options.account_id;
  link_settings.heartbeat_seconds = options.heartbeat_seconds;
  EventLoop loop;
  ServerLink link(link_settings, *log, loop);

  InstrumentTable instruments;
  LoginData login;
  {
    Result<tradegw::api::GetLoginRsp> rsp = link.GetLogin();
    if (!rsp.ok()) {
      log->Error("AccountChannelLocal::GetLogin fail: " + rsp.status().message());
      return kExitFailure;
    }
    login = TakeLoginData(*rsp);
    if (!login.Complete()) {
      log->Error(Gbk("ctp参数不全!"));
      return kExitFailure;
    }
    instruments.Apply(rsp->instruments());
  }
  MakeAccountFolder(folders);

  SessionContext context;
  context.log = log.get();
  context.reporter = &link;
  context.control = &loop;
  context.instruments = &instruments;
  context.account_id = options.account_id;
  context.account_flow = folders.account_flow;
  context.settings = settings;
  std::unique_ptr<Session> session = make_session(context);
  log->Info("connect to ctp: " + login.front_address + " brokerid: " + login.broker_id);
  // From here on the session has something to end cleanly: a signal is a stop asked for, also one that arrives
  // while the threads start, before the loop runs.
  loop.CatchSignals();
  link.ReportStartState(*session);
  session->Connect(login);
  link.StartThreads(*session);

  const EndReason reason = loop.Run([&session] { session->OnTimerTick(); });

  link.BeginStop(kStopDrain);
  link.JoinThreads();
  session->Shutdown();
  link.FinishReports();  // the session makes no more reports: what the stream holds goes out
  log->Info("stop ctp ......");
  log->Shutdown();
  return reason == EndReason::kAsked ? kExitOk : kExitFailure;
}

}  // namespace yv::kestrion
