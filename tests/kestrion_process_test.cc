// The adapter programs as processes: command line, settings, folders, log, and the link to the terminal
// server against an in-test adapter-protocol server. The full suite runs on kestrion-se; the smoke suite
// (kestrion_edition_test.cc) runs the other two builds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/kestrion_suite.h"
#include "tradegw-direct/tgw-ctp/src/conversions.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;

std::string Program() { return KestrionProgram("kestrion-se"); }

class KestrionProcessTest : public KestrionSuite {};

TEST_F(KestrionProcessTest, CommandLineTable) {
  const struct {
    std::vector<std::string> args;
    bool env_token;
    int exit_code;
    std::string output;  // whole output; a help run checks its first line
  } cases[] = {
      {{"-V", "--rpc", "1"}, false, 0, "version: 3.1.1 date: 2019-10-14\n"},
      {{"v"}, false, 0, "version: 3.1.1 date: 2019-10-14\n"},
      {{"--v"}, false, 1, "uri was not set.\n"},  // an unknown option, ignored
      {{}, false, 1, "uri was not set.\n"},
      {{"--rpc", "1"}, false, 1, "token was not set.\n"},
      {{"--rpc", "1"}, true, 1, "account_id was not set.\n"},
      {{"--rpc", "1", "--token", "t"}, false, 1, "account_id was not set.\n"},
      {{"--rpc", "1", "--tok=t", "--mode", "x", "stray"}, false, 1, "account_id was not set.\n"},
      {{"--help", "--rpc", "1", "--token", "t", "--account_id", "a"}, false, 0, "Generic options:\n"},
      {{"--rpc", "1", "--rpc", "2"}, true, 1, "无效的参数设置\n"},
      {{"--help=x"}, false, 1, "无效的参数设置\n"},
      {{"--h"}, false, 1, "无效的参数设置\n"},  // help or heartbeat
      {{"--rpc"}, false, 1, "无效的参数设置\n"},
      {{"--rpc", "1", "--account_id", "a/b"}, true, 1, "无效的参数设置\n"},
      {{"--rpc", "1", "--account_id", "../x"}, true, 1, "无效的参数设置\n"},
      {{"--rpc", "1", "--account_id", "a+b"}, true, 1, "无效的参数设置\n"},
      {{"--rpc", "1", "--account_id", "a#"}, true, 1, "无效的参数设置\n"},
      {{"--rpc", "1", "--account_id="}, true, 1, "无效的参数设置\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    std::unique_ptr<AdapterHome> home = AdapterHome::Make();
    AdapterRun run;
    run.program = Program();
    run.args = c.args;
    run.env = {{"HOME", home->home()}};
    if (c.env_token) run.env["KESTRION_TOKEN"] = "env-token";
    run.unset_env = {"USERPROFILE", "KESTRION_TOKEN"};
    run.working_dir = home->work();
    run.output_file = home->OutputPath();
    std::unique_ptr<AdapterProcess> p = Start("", &run);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(kWait), c.exit_code) << label;
    const std::string out = home->Output();
    if (c.output == "Generic options:\n") {
      EXPECT_EQ(out.substr(0, c.output.size()), c.output) << label;
      EXPECT_NE(out.find("--account_id arg"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.output) << label;
    }
    EXPECT_FALSE(fs::exists(home->home() + "/AppData")) << label << ": no folder is made";
  }
}

TEST_F(KestrionProcessTest, FoldersLogLinesAndGetLoginFailure) {
  server_->SetLoginError("acc1", grpc::Status(grpc::StatusCode::UNKNOWN, "account not existed"));
  std::unique_ptr<AdapterProcess> p = Start("acc1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kWait), 1);
  EXPECT_TRUE(fs::is_directory(home_->data() + "log"));
  EXPECT_TRUE(fs::is_directory(home_->data() + "flow"));
  EXPECT_FALSE(fs::exists(home_->FlowDir("acc1"))) << "the account's folder waits for a login that passed";

  const std::vector<std::string> lines = home_->LogLines("acc1");
  ASSERT_EQ(lines.size(), 4u) << Join(lines);
  const std::regex layout(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|ERROR)\] .*$)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, layout)) << l;
  EXPECT_NE(lines[0].find("[INFO] " + std::string(53, '=')), std::string::npos);
  EXPECT_NE(lines[1].find("[INFO] version: 3.1.1 date: 2019-10-14"), std::string::npos);
  EXPECT_NE(lines[2].find("[INFO] start ctp ......"), std::string::npos);
  EXPECT_NE(lines[3].find("[ERROR] AccountChannelLocal::GetLogin fail: account not existed"), std::string::npos);
  // The console carries the same records.
  EXPECT_NE(home_->Output().find("AccountChannelLocal::GetLogin fail: account not existed"), std::string::npos);
  EXPECT_TRUE(server_->Calls("SetAccountStatus").empty()) << "a failed GetLogin reports nothing";

  // USERPROFILE comes before HOME.
  std::unique_ptr<AdapterHome> other = AdapterHome::Make();
  AdapterRun run = StandardRun(Program(), *home_, server_->port(), "acc1", kToken);
  run.env["USERPROFILE"] = other->home();
  run.unset_env.clear();
  std::unique_ptr<AdapterProcess> q = Start("acc1", &run);
  EXPECT_EQ(q->Wait(kWait), 1);
  EXPECT_EQ(other->LogLines("acc1").size(), 4u);
}

TEST_F(KestrionProcessTest, IncompleteLoginDataEndsTheAdapter) {
  const struct {
    std::string label;
    std::function<void(tradegw::api::GetLoginRsp&)> change;
  } cases[] = {
      {"broker id key in other case", [](auto& r) { (*r.mutable_conn_properties())["broker"].set_key("brokerid"); }},
      {"no user id", [](auto& r) { r.mutable_conn_properties()->erase("user"); }},
      {"empty password", [](auto& r) { r.mutable_login()->clear_password(); }},
      {"front under another key",
       [](auto& r) {
         auto& a = *r.mutable_conn_addr()->mutable_address();
         a["TdAddr"] = a["tdAddr"];
         a.erase("tdAddr");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string account = "inc" + std::to_string(n++);
    tradegw::api::GetLoginRsp rsp = MakeLogin();
    c.change(rsp);
    server_->SetLogin(account, rsp);
    std::unique_ptr<AdapterProcess> p = Start(account);
    EXPECT_EQ(p->Wait(kWait), 1) << c.label;
    const std::vector<std::string> lines = home_->LogLines(account);
    ASSERT_FALSE(lines.empty()) << c.label;
    EXPECT_NE(lines.back().find("[ERROR] ctp参数不全!"), std::string::npos) << c.label << "\n" << Join(lines);
    // The file holds the adapter's own texts in GBK.
    EXPECT_NE(ReadFile(home_->LogPath(account)).find(*kestrion::Utf8ToGbk("ctp参数不全!")), std::string::npos);
  }
  EXPECT_TRUE(server_->Calls("SetAccountStatus").empty());
  EXPECT_TRUE(server_->Calls("PullMsg").empty());
}

TEST_F(KestrionProcessTest, LogLevelsFromTheSettingsFile) {
  const struct {
    std::string ini;
    bool info;
    bool error;
  } cases[] = {
      {"", true, true},                              // no file section: the default, INFO
      {"[default]\nloglevel = 4\n", false, true},    // ERROR and FATAL only
      {"[DEFAULT]\nLOGLEVEL = 0x3\n", false, true},  // WARN, names in capitals, a hexadecimal value
      {"[default]\nloglevel = 9\n", true, true},     // out of the table: INFO
      {"[default]\nloglevel = -1\n", true, true},
      {"[default]\nloglevel = 5\n", false, false},               // FATAL
      {"[default]\nloglevel = x\n", true, true},                 // no number: the default
      {"garbage line\n[default]\nloglevel = 4\n", false, true},  // a line that does not parse is skipped
  };
  server_->SetLoginError("lv", grpc::Status(grpc::StatusCode::UNKNOWN, "no"));
  for (const auto& c : cases) {
    std::unique_ptr<AdapterHome> home = AdapterHome::Make();
    home->WriteSettings(c.ini);
    AdapterRun run = StandardRun(Program(), *home, server_->port(), "lv", kToken);
    std::unique_ptr<AdapterProcess> p = Start("lv", &run);
    EXPECT_EQ(p->Wait(kWait), 1) << c.ini;
    const std::vector<std::string> lines = home->LogLines("lv");
    EXPECT_EQ(HasLine(lines, "[INFO] start ctp ......"), c.info) << c.ini;
    EXPECT_EQ(HasLine(lines, "[ERROR] AccountChannelLocal::GetLogin fail: no"), c.error) << c.ini;
  }
}

TEST_F(KestrionProcessTest, LogRollsAtTenMebibytesIntoOneBackup) {
  server_->SetLoginError("roll", grpc::Status(grpc::StatusCode::UNKNOWN, "no"));
  fs::create_directories(home_->data() + "log");
  const std::string log = home_->LogPath("roll");
  {
    std::ofstream(log, std::ios::binary) << std::string(10 * 1024 * 1024, 'a') << "\n";
    std::ofstream(log + ".1", std::ios::binary) << "an older backup\n";
  }
  std::unique_ptr<AdapterProcess> p = Start("roll");
  EXPECT_EQ(p->Wait(kWait), 1);
  // The full file became the backup (the older one replaced), and the run's records went on in a new file.
  EXPECT_GE(fs::file_size(log + ".1"), 10u * 1024 * 1024);
  EXPECT_EQ(ReadFile(log + ".1").find("an older backup"), std::string::npos);
  EXPECT_LT(fs::file_size(log), 4096u);
  EXPECT_TRUE(HasLine(home_->LogLines("roll"), "AccountChannelLocal::GetLogin fail: no"));
  EXPECT_FALSE(fs::exists(log + ".2"));
}

TEST_F(KestrionProcessTest, EveryCallCarriesOnlyTheBearerTokenAndNoSecretShows) {
  server_->SetLogin("md", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("md");
  ASSERT_TRUE(WaitCalls("SetAccountStatus", 2));
  ASSERT_TRUE(WaitCalls("PullMsg", 1));
  // Neither the command line nor the environment of the running process shows the token.
  const std::string proc = "/proc/" + std::to_string(p->pid());
  std::string cmdline = ReadFile(proc + "/cmdline");
  std::string environ = ReadFile(proc + "/environ");
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  EXPECT_EQ(environ.find(kToken), std::string::npos);
  server_->QueueLogout("md");
  EXPECT_EQ(p->Wait(kWait), 0);

  const std::vector<AdapterCall> calls = server_->Calls();
  ASSERT_GE(calls.size(), 4u);
  for (const AdapterCall& c : calls) {
    ASSERT_EQ(c.metadata.size(), 1u) << c.method;
    EXPECT_EQ(c.metadata[0].first, "authorization") << c.method;
    EXPECT_EQ(c.metadata[0].second, std::string("bearer ") + kToken) << c.method;
    EXPECT_EQ(c.account_id, "md") << c.method;
  }
  const std::string log = ReadFile(home_->LogPath("md")) + home_->Output();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);

  // The token given on the command line is blanked in the argument memory too.
  std::unique_ptr<AdapterHome> home = AdapterHome::Make();
  home->WriteSettings(kPatientSettings);
  AdapterRun run = StandardRun(Program(), *home, server_->port(), "md", "");
  run.env.erase("KESTRION_TOKEN");
  run.unset_env.push_back("KESTRION_TOKEN");
  run.args.insert(run.args.end(), {"--token", kToken});
  const size_t before = server_->Calls("PullMsg").size();
  std::unique_ptr<AdapterProcess> q = Start("md", &run);
  ASSERT_TRUE(WaitCalls("PullMsg", before + 1));
  cmdline = ReadFile("/proc/" + std::to_string(q->pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  EXPECT_NE(cmdline.find("--token"), std::string::npos);
  EXPECT_EQ(server_->Calls("PullMsg").back().metadata[0].second, std::string("bearer ") + kToken);
  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(kWait), 0) << "a signal is a stop asked for";
  EXPECT_NE(home->LogLines("md").back().find("stop ctp ......"), std::string::npos);
}

TEST_F(KestrionProcessTest, LogoutEndsTheAdapterWithItsStopAsTheLastRecord) {
  server_->SetLogin("lo", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("lo");
  ASSERT_TRUE(WaitCalls("PullMsg", 1));
  server_->QueueLogout("lo");
  EXPECT_EQ(p->Wait(kWait), 0);
  const std::vector<std::string> lines = home_->LogLines("lo");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(HasLine(lines, "[INFO] user logout!"));
  EXPECT_NE(lines.back().find("[INFO] stop ctp ......"), std::string::npos) << Join(lines);
  EXPECT_EQ(server_->StreamsOpened("lo"), 1) << "no stream is opened after the logout";
}

TEST_F(KestrionProcessTest, EndedStreamsAreOpenedAgain) {
  server_->SetLogin("st", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("st");
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->StreamsOpen("st") == 1; }, kWait));
  server_->EndStreams("st", grpc::Status::OK);
  ASSERT_TRUE(
      server_->WaitUntil([&] { return server_->StreamsOpened("st") == 2 && server_->StreamsOpen("st") == 1; }, kWait));
  EXPECT_FALSE(HasLine(home_->LogLines("st"), "Finish() fail")) << "a stream ended with OK is no failure";
  server_->EndStreams("st", grpc::Status(grpc::StatusCode::UNKNOWN, "wrong channel type"));
  ASSERT_TRUE(
      server_->WaitUntil([&] { return server_->StreamsOpened("st") == 3 && server_->StreamsOpen("st") == 1; }, kWait));
  EXPECT_TRUE(WaitLog("st", "[ERROR] grpc::ClientReader->Finish() fail: 2, wrong channel type"));
  server_->QueueLogout("st");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionProcessTest, BadCommandBodiesAreLoggedAndTheStreamGoesOn) {
  home_->WriteSettings(std::string(kPatientSettings) + "loglevel = 1\n");
  server_->SetLogin("bad", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("bad");
  tradegw::api::PullMsgRsp junk;
  junk.set_cmd_type(tradegw::api::PullMsgRsp::PLACE_ORDER);
  junk.set_msg_body("\xff\xff\xff");
  server_->QueueCommand("bad", junk);
  junk.set_cmd_type(tradegw::api::PullMsgRsp::CANCEL_ORDER);
  server_->QueueCommand("bad", junk);
  tradegw::api::PullMsgRsp unknown;
  unknown.set_cmd_type(static_cast<tradegw::api::PullMsgRsp::CmdType>(7));
  server_->QueueCommand("bad", unknown);
  server_->QueueCommand("bad", tradegw::api::PullMsgRsp());  // UNKNOWN: skipped
  core::api::Orders orders;
  orders.add_data()->set_cl_ord_id("after-junk");
  server_->QueueCancel("bad", orders);
  EXPECT_TRUE(WaitLog("bad", "cancel_order: cl_ord_id=after-junk"));
  const std::vector<std::string> lines = home_->LogLines("bad");
  EXPECT_EQ(CountLines(lines, "[ERROR] PLACE_ORDER: the body does not decode"), 1) << Join(lines);
  EXPECT_EQ(CountLines(lines, "[ERROR] CANCEL_ORDER: the body does not decode"), 1) << Join(lines);
  EXPECT_EQ(server_->StreamsOpened("bad"), 1) << "the stream went on";
  server_->QueueLogout("bad");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionProcessTest, SixFailedStatusReportsInARowEndTheAdapter) {
  // The unary status calls of a server that does not serve the report stream.
  server_->ServeReportStream(false);
  server_->SetLogin("hb", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("hb");
  ASSERT_TRUE(WaitCalls("SetAccountStatus", 1));
  // Five failures, then a success: the count starts again.
  server_->FailStatusReports("hb", 5);
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Calls("SetAccountStatus.failed").size() == 5; }, kWait));
  const size_t ok_before = server_->Calls("SetAccountStatus").size();
  ASSERT_TRUE(WaitCalls("SetAccountStatus", ok_before + 1));
  EXPECT_TRUE(p->Running());

  server_->FailStatusReports("hb", -1);
  EXPECT_EQ(p->Wait(kWait), 1) << "a terminal server that stopped answering is a failure";
  const std::vector<AdapterCall> failed = server_->Calls("SetAccountStatus.failed");
  ASSERT_EQ(failed.size(), 11u);
  // Six calls with five heartbeat periods (1 s) between them.
  EXPECT_GE(failed[10].received - failed[5].received, 5s - 50ms);
  for (const AdapterCall& c : failed) EXPECT_TRUE(c.has_deadline);
  const std::vector<std::string> lines = home_->LogLines("hb");
  EXPECT_EQ(CountLines(lines, "[ERROR] SetAccountStatus fail: 14, scripted failure"), 11) << Join(lines);
  EXPECT_TRUE(HasLine(lines, "[ERROR] 终端无响应，可能已经关闭，ctp连接退出!"));
  EXPECT_NE(lines.back().find("stop ctp ......"), std::string::npos);
}

// On the report stream, a state report that the server does not acknowledge within 1 s (its stream ended,
// opened again and ended again) is a failed status report: the sixth in a row ends the adapter. Each report is
// taken once however often the stream is opened again.
TEST_F(KestrionProcessTest, SixUnacknowledgedStateReportsInARowEndTheAdapter) {
  server_->SetLogin("hbs", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("hbs");
  ASSERT_TRUE(WaitCalls("SetAccountStatus", 2));
  EXPECT_EQ(server_->ReportStreamsOpened("hbs"), 1);
  EXPECT_TRUE(server_->Calls("PushReports").empty()) << "the reports are recorded as their unary calls";
  server_->FailStatusReports("hbs", -1);
  EXPECT_EQ(p->Wait(kWait), 1) << "a terminal server that stopped acknowledging is a failure";
  const std::vector<std::string> lines = home_->LogLines("hbs");
  EXPECT_GE(CountLines(lines, "[ERROR] PushReports: the state report is not acknowledged within 1000 ms"), 6)
      << Join(lines);
  EXPECT_GE(CountLines(lines, "[ERROR] PushReports fail: 14, scripted failure"), 6) << Join(lines);
  EXPECT_TRUE(HasLine(lines, "[ERROR] 终端无响应，可能已经关闭，ctp连接退出!"));
  EXPECT_GT(server_->ReportStreamsOpened("hbs"), 6) << "opened again after each failure";
  EXPECT_NE(lines.back().find("stop ctp ......"), std::string::npos);
}

// A server that does not serve the report stream gets every report through the unary calls, as before.
TEST_F(KestrionProcessTest, WithoutTheReportStreamTheReportsGoOneCallEach) {
  server_->ServeReportStream(false);
  server_->SetLogin("un", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("un");
  ASSERT_TRUE(WaitCalls("SetAccountStatus", 2));
  EXPECT_EQ(server_->ReportStreamsOpened("un"), 0);
  for (const AdapterCall& c : server_->Calls("SetAccountStatus")) EXPECT_TRUE(c.has_deadline);
  EXPECT_TRUE(WaitLog("un", "the terminal server takes no report stream: the reports go one call each"));
  server_->QueueLogout("un");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionProcessTest, StatusReportsCarryTheStateAndNoTextBeforeTheBroker) {
  server_->SetLogin("s5", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("s5");
  ASSERT_TRUE(WaitCalls("SetAccountStatus", 2));
  for (const core::api::AccountStatus& s : server_->Statuses("s5")) {
    EXPECT_EQ(s.account_id(), "s5");
    EXPECT_EQ(s.status().state(), 5);
    EXPECT_FALSE(s.status().has_error());
  }
  server_->QueueLogout("s5");
  EXPECT_EQ(p->Wait(kWait), 0);
}

// A terminal server that no longer takes this process for the account's adapter (a newer adapter of the
// account was started, or the server was restarted) ends it at once, whichever call it refuses.
TEST_F(KestrionProcessTest, ARefusalOfTheTerminalServerEndsTheAdapter) {
  for (const char* account : {"rf1", "rf2"}) {
    SCOPED_TRACE(account);
    server_->SetLogin(account, MakeLogin());
    std::unique_ptr<AdapterProcess> p = Start(account);
    ASSERT_TRUE(server_->WaitUntil([&] { return server_->StreamsOpen(account) == 1; }, kWait));
    ASSERT_TRUE(WaitCalls("SetAccountStatus", 1));
    // rf1: the refusal ends its stream; rf2: its status reports are refused while the stream stays open.
    server_->RefuseAccount(account, /*end_streams=*/std::string(account) == "rf1");
    EXPECT_EQ(p->Wait(kWait), 1);
    const std::vector<std::string> lines = home_->LogLines(account);
    EXPECT_TRUE(HasLine(lines, "[ERROR] 终端不再接受本进程")) << Join(lines);
    EXPECT_NE(lines.back().find("stop ctp ......"), std::string::npos) << Join(lines);
    EXPECT_EQ(server_->StreamsOpened(account), 1) << "no stream after the refusal";
  }
}

// A second adapter of an account ends the first before it asks for its login: the first stops as asked
// (SIGTERM through a pidfd, its stop written), the second runs on alone; the lock names it.
TEST_F(KestrionProcessTest, OneAdapterPerAccount) {
  server_->SetLogin("one", MakeLogin());
  std::unique_ptr<AdapterProcess> first = Start("one");
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->StreamsOpen("one") == 1; }, kWait));
  const std::string lock = home_->data() + "flow/one.lock";
  EXPECT_EQ(ReadFile(lock).substr(0, std::to_string(first->pid()).size() + 1), std::to_string(first->pid()) + " ");
  std::unique_ptr<AdapterProcess> second = Start("one");
  EXPECT_EQ(first->Wait(kWait), 0) << "ended as a stop asked for";
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Calls("GetLogin").size() == 2; }, kWait));
  // The second asked for its login only once the first had let go of the account.
  const std::vector<std::string> lines = home_->LogLines("one");
  const auto stop = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("stop ctp ......") != std::string::npos; });
  const auto asked = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("SIGTERM sent to the account's other adapter, pid " + std::to_string(first->pid())) !=
           std::string::npos;
  });
  EXPECT_NE(stop, lines.end()) << Join(lines);
  EXPECT_NE(asked, lines.end()) << Join(lines);
  EXPECT_TRUE(second->Running());
  EXPECT_EQ(ReadFile(lock).substr(0, std::to_string(second->pid()).size() + 1), std::to_string(second->pid()) + " ");
  server_->QueueLogout("one");
  EXPECT_EQ(second->Wait(kWait), 0);
}

// The adapter's folders are the user's alone (0700), and so are its files (0600): the log, the order-id
// store, the lock; folders and files an older adapter left more open are narrowed.
TEST_F(KestrionProcessTest, FoldersAndFilesAreTheUsersAlone) {
  fs::create_directories(home_->data() + "log");
  fs::permissions(home_->data(), fs::perms(0755));
  fs::permissions(home_->data() + "log", fs::perms(0755));
  std::ofstream(home_->LogPath("pm")) << "";
  fs::permissions(home_->LogPath("pm"), fs::perms(0644));
  server_->SetLogin("pm", MakeLogin());
  std::unique_ptr<AdapterProcess> p = Start("pm");
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->StreamsOpen("pm") == 1; }, kWait));
  ASSERT_TRUE(server_->WaitUntil([&] { return fs::exists(home_->FlowDir("pm") + "datav300.db"); }, kWait));
  auto mode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  for (const std::string& folder :
       {home_->data(), home_->data() + "log", home_->data() + "flow", home_->FlowDir("pm")}) {
    EXPECT_EQ(mode(folder), 0700) << folder;
  }
  for (const std::string& file :
       {home_->LogPath("pm"), home_->FlowDir("pm") + "datav300.db", home_->data() + "flow/pm.lock"}) {
    EXPECT_EQ(mode(file), 0600) << file;
  }
  server_->QueueLogout("pm");
  EXPECT_EQ(p->Wait(kWait), 0);
  for (const auto& entry : fs::recursive_directory_iterator(home_->data())) {
    const int m = mode(entry.path().string());
    EXPECT_EQ(m & 077, 0) << entry.path() << " " << std::oct << m;
  }
}

}  // namespace
}  // namespace yv::testing
