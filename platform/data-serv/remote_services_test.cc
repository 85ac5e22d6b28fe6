/*
 * Runs InitApi against a gRPC server inside the test process and checks the channels and addresses
 * it returns, the records it logs and how the marketdata clients behave over those channels. One
 * fake server answers as both the directory and the fundamental service, so a single port serves
 * the whole exchange. A test fills the directory through List, adjusts settings_ where needed, and
 * then calls InitApi. Listing nothing exercises the path where the directory answers but names no
 * service.
 */
#include "platform/data-serv/remote_services.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "discovery.service.grpc.pb.h"
#include "fundamental.service.grpc.pb.h"
#include "platform/core/testing/log_capture.h"
#include "platform/data-serv/market_data.h"

namespace yv::dataserv {
namespace {

using ::discovery::api::GetServiceNamesReq;
using ::discovery::api::GetServicesReq;
using ::discovery::api::ServiceNames;
using ::discovery::api::Services;

// One in-process stand-in of the platform: directory and fundamental services on one port.
class FakePlatform final : public ::discovery::api::DiscoveryService::Service,
                           public fundamental::api::FundamentalService::Service {
 public:
  // Port 0 asks the system for a free port, and BuildAndStart writes the chosen number into port_.
  // port() is therefore meaningful once the constructor has finished, and parallel test runs do
  // not compete for a fixed port.
  FakePlatform() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Each generated Service base derives from grpc::Service, so a plain this would be an
    // ambiguous conversion. The cast selects which of the two is registered.
    builder.RegisterService(static_cast<::discovery::api::DiscoveryService::Service*>(this));
    builder.RegisterService(static_cast<fundamental::api::FundamentalService::Service*>(this));
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels calls that are still pending instead of waiting for them. The server
  // stops here, before the members its handlers use are destroyed.
  ~FakePlatform() override { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string port() const { return std::to_string(port_); }

  // Puts one name into both directory replies. The maps are keyed by name, so listing a name again
  // overwrites its entry. Call it before InitApi, because the handlers copy these messages on
  // server threads without taking mu_.
  void List(const std::string& name, const std::string& address, const std::string& port) {
    (*names_.mutable_data())[name].set_name(name);
    auto& s = (*services_.mutable_data())[name];
    s.set_name(name);
    s.set_address(address);
    s.set_port(port);
  }

  grpc::Status GetServiceNames(grpc::ServerContext*, const GetServiceNamesReq*, ServiceNames* rsp) override {
    *rsp = names_;
    return grpc::Status::OK;
  }
  grpc::Status GetServices(grpc::ServerContext*, const GetServicesReq*, Services* rsp) override {
    *rsp = services_;
    return grpc::Status::OK;
  }
  grpc::Status GetInstruments(grpc::ServerContext*, const fundamental::api::GetInstrumentsReq* req,
                              data::api::Instruments* rsp) override {
    // Handlers run on gRPC threads while the test body reads the recorded requests, so both sides
    // take mu_.
    std::lock_guard<std::mutex> lock(mu_);
    instrument_requests.push_back(*req);
    rsp->add_data()->set_symbol("SHSE.600000");
    rsp->add_data()->set_symbol("SZSE.000001");
    return grpc::Status::OK;
  }
  grpc::Status GetTradingTimes(grpc::ServerContext*, const fundamental::api::GetTradingTimesReq*,
                               fundamental::api::GetTradingTimesRsp* rsp) override {
    rsp->add_data()->add_exchange("SHSE");
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::vector<fundamental::api::GetInstrumentsReq> instrument_requests;  // guarded by mu_

 private:
  ServiceNames names_;
  Services services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Member order matters: logger_ is made from log_, so log_ must be declared first. platform_ is
// already listening when SetUp asks for its port.
class RemoteServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.serv_addr = "127.0.0.1";
    settings_.rpc_port = platform_.port();
    settings_.token = "server-token";
    settings_.directory.host_addr = "127.0.0.1";
  }
  std::string Log() const { return log_.Text(); }

  testing::LogCapture log_{"Term", LogProfile::kDevelopment};
  Logger logger_ = log_.logger();
  FakePlatform platform_;
  RemoteServiceSettings settings_;
};

TEST_F(RemoteServicesTest, WithoutDirectoryAddressNothingIsDialled) {
  // The empty log is the evidence that InitApi returned before reporting any address.
  settings_.serv_addr.clear();
  auto result = InitApi(settings_, logger_, logger_.Named("term"));
  EXPECT_EQ(result.status().message(), kNoServiceEntryText);
  EXPECT_EQ(Log(), "");
}

TEST_F(RemoteServicesTest, DialsTheServicesTheDirectoryNames) {
  platform_.List("auth-token-rpc", "127.0.0.1", platform_.port());
  platform_.List("ds-history-rpc", "127.0.0.1", "");  // dialled as "host:", fails on its first call
  platform_.List("ds-live-sub", "10.1.1.1", "1883");
  platform_.List("resource-data-rpc", "10.1.1.2", "7100");
  // This entry comes from the settings and not from the directory, yet it carries the fake's own
  // port, so the fundamental calls below reach FakePlatform.
  settings_.directory.services = {{"ds-core-rpc", "", "127.0.0.1", platform_.port(), "configured locally"}};
  auto result = InitApi(settings_, logger_, logger_.Named("term"));
  ASSERT_TRUE(result.ok()) << result.status().ToString();
  RemoteServices& remote = result.value();
  EXPECT_NE(remote.token_channel, nullptr);
  EXPECT_NE(remote.history_channel, nullptr);
  EXPECT_NE(remote.fundamental_channel, nullptr);
  EXPECT_EQ(remote.live_data_address, "tcp://10.1.1.1:1883");
  EXPECT_EQ(remote.Address("resource-data-rpc"), "10.1.1.2:7100");
  // An unknown name yields an empty string, not an error.
  EXPECT_EQ(remote.Address("nope"), "");
  EXPECT_EQ(remote.Address("term-serv-rpc"), "127.0.0.1:");
  std::string log = Log();
  for (const char* record : {"discovery 地址", "auth服务地址(token认证服务)", "历史数据服务地址", "基本面数据服务地址",
                             "实时行情liveData地址", "tcp://10.1.1.1:1883", "127.0.0.1:\""}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << " not in " << log;
  }
  // This is the wording the missing-name warnings share, so an entry with an empty port must not
  // be reported as missing.
  EXPECT_EQ(log.find("获取不到"), std::string::npos) << log;

  // The configured fundamental entry is dialled like a remote one and answers.
  marketdata::FundamentalClient fundamental(remote.fundamental_channel);
  // Passing nullopt must leave if_modified_since unset in the request, which the recorded copy
  // confirms below.
  auto instruments = marketdata::GetInstruments(fundamental, std::nullopt);
  ASSERT_TRUE(instruments.ok()) << instruments.status().message();
  EXPECT_EQ(instruments.value().size(), 2u);
  {
    std::lock_guard<std::mutex> lock(platform_.mu_);
    EXPECT_FALSE(platform_.instrument_requests.back().has_if_modified_since());
  }
  auto times = marketdata::GetTradingTimes(fundamental);
  ASSERT_TRUE(times.ok()) << times.status().message();
  EXPECT_EQ(times.value().at(0).exchange(0), "SHSE");
  // The history entry without a port fails on its call, not at start.
  marketdata::HistoryClient history(remote.history_channel);
  // Creating a gRPC channel does not connect it, so a bad target shows up as the status of the
  // first call.
  auto bars = marketdata::DailyBars(history, "SHSE.600000", 0, std::chrono::year(2019) / 12 / 2,
                                    std::chrono::year(2019) / 12 / 20);
  EXPECT_FALSE(bars.ok());
}

TEST_F(RemoteServicesTest, MissingNamesAreWarnedAndTheirCallsFailAtOnce) {
  // The directory is reachable but empty. InitApi still succeeds and marks each absent service
  // with a null channel or an empty address, so callers have to expect both.
  auto result = InitApi(settings_, logger_, logger_.Named("term"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().token_channel, nullptr);
  EXPECT_EQ(result.value().history_channel, nullptr);
  EXPECT_EQ(result.value().fundamental_channel, nullptr);
  EXPECT_EQ(result.value().live_data_address, "");
  std::string log = Log();
  for (const char* record :
       {"获取不到auth服务地址(token认证服务)", "\"authServiceName\": \"auth-token-rpc\"", "获取不到历史数据服务地址",
        "\"historyServiceName\": \"ds-history-rpc\"", "获取不到基本面服务地址,没有初始化基本面服务所提供的相关数据",
        "\"fundamentalServiceName\": \"ds-core-rpc\""}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << " not in " << log;
  }
  // The clients over the absent channels fail without a call (daily bars: the clients' own tests).
  marketdata::FundamentalClient fundamental(result.value().fundamental_channel);
  // Compares code and text together, so the status must carry the client's own not-connected
  // message; the next check looks at the code alone.
  EXPECT_EQ(marketdata::GetInstruments(fundamental, std::nullopt).status(),
            Status::Unavailable(std::string(marketdata::FundamentalClient::kNotConnectedText)));
  EXPECT_EQ(marketdata::GetTradingTimes(fundamental).status().code(), StatusCode::kUnavailable);
}

}  // namespace
}  // namespace yv::dataserv
