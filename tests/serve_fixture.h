// ServeFixture: `yvterm-serv serve` and yvplat-sim as separate processes for end-to-end suites of the
// server's subsystems: a fresh folder (the server's working folder, so "./channels" lies there), free ports,
// the configuration file, the server started by argument vector and stopped by its PID, and curl for REST.
#ifndef YV_TESTS_SERVE_FIXTURE_H_
#define YV_TESTS_SERVE_FIXTURE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "account.pb.h"
#include "platform/core/testing/child_process.h"
#include "platform/core/testing/free_port.h"
#include "platform/core/testing/http_client.h"
#include "sim/platform/sim_process.h"

namespace yv::testing {

// The whole of a /proc file (or any file); "" when it cannot be read, e.g. because its process just ended.
std::string ReadProcFile(const std::string& path);

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes "yvserv.toml": the directory at serv_addr:dir_port, the free ports, the database and log in the
  // folder, the server's token "demo-token-1", then `extra` (TOML sections of the suite's own).
  void WriteConfig(const std::string& serv_addr, int dir_port, const std::string& extra = "");
  // Starts the server in the folder.
  void StartServ();
  // Waits until the REST gateway answers (the last step of the start-up).
  bool WaitServing();
  // The usual start: yvplat-sim, then WriteConfig with `extra`, StartServ and WaitServing. A step that fails
  // fails the test (call it under ASSERT_NO_FATAL_FAILURE).
  void StartServing(const std::string& extra = "");

  std::string RestUrl(const std::string& path) const;
  std::shared_ptr<grpc::Channel> Channel() const;
  static void Authorize(grpc::ClientContext& context, const std::string& token);

  std::filesystem::path log_file() const { return dir_ / "log" / "yvserv.log"; }

  // The owner's view of an account through the trade service (a refused call fails the test): the day's
  // orders, the day's trades (exec type 15), the volume held of a symbol on a side (-1: none).
  std::vector<core::api::Order> DayOrders(const std::string& token, const std::string& account) const;
  std::vector<core::api::ExecRpt> DayTrades(const std::string& token, const std::string& account) const;
  int64_t HeldVolume(const std::string& token, const std::string& account, const std::string& symbol,
                     int32_t side) const;
  // The owner's logout of `account` (a refused call fails the test) and the account's state (0 when the call
  // is refused, which fails the test too).
  void LogoutAccount(const std::string& token, const std::string& account) const;
  int32_t AccountState(const std::string& token, const std::string& account) const;

  // mosquitto_sub of `user` on `topics`, printing "topic payload" lines (JSON topics are readable), once it
  // receives: a PATCH of the cumulative cash in/out of `account` is repeated until its cash event arrives on
  // "json/users/<user>/accounts/<account>/cash", which `topics` must therefore hold. Null on failure.
  std::unique_ptr<ChildProcess> SubscribeReady(const std::string& user, const std::string& token,
                                               const std::string& account, const std::vector<std::string>& topics);

  std::filesystem::path dir_;
  // The database of WriteConfig: empty driver and source mean the SQLite file in the folder.
  std::string db_driver_;
  std::string db_source_;
  int rpc_port_ = 0;
  int rest_port_ = 0;
  int sub_port_ = 0;
  int sub_gw_port_ = 0;
  int diag_port_ = 0;  // the diagnostics listener's
  platsim::SimProcess sim_;
  std::unique_ptr<ChildProcess> serv_;
  // "NAME=value" entries added to the server's environment (and so to its adapters').
  std::vector<std::string> serv_env_;
};

}  // namespace yv::testing

#endif  // YV_TESTS_SERVE_FIXTURE_H_
