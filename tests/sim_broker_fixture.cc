/*
 * Runs a simulated broker front beside the server and makes the client calls that use it.
 * StartWithBroker comes first, since AddAccount dereferences the front_ it sets; LoginAccount then
 * takes an account already added. A failed ASSERT returns from its helper alone, so callers that
 * must stop wrap the call in ASSERT_NO_FATAL_FAILURE.
 */
#include "tests/sim_broker_fixture.h"

#include <filesystem>
#include <utility>

#include "platform/core/testing/adapter_channel.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {

namespace fs = std::filesystem;

void SimBrokerFixture::TearDown() {
  ServeFixture::TearDown();
  // After the base teardown, so the front outlives it; does nothing if no front started.
  front_.reset();
}

void SimBrokerFixture::StartWithBroker(const std::string& front_toml) {
  auto front = ctp::FrontProcess::Start(front_toml);
  ASSERT_TRUE(front.ok()) << front.status().message();
  front_ = std::move(front).value();
  const fs::path adapters = WriteAdapterChannel(dir_, "kes", "kestrion-se-sim");
  // Throws if the link exists, but a missing target goes unnoticed here.
  fs::create_symlink(fs::path(YV_BINARY_DIR) / "tradegw-direct" / "tgw-ctp" / "src" / "kestrion-se-sim",
                     adapters / "kestrion-se-sim");
  serv_env_ = {"HOME=" + (dir_ / "home").string()};
  ASSERT_NO_FATAL_FAILURE(StartServing("[Internal]\nChannelSrc = 2\nIndicatorUpdateFreq = \"1h\"\n"));
}

void SimBrokerFixture::AddAccount(const std::string& token, const std::string& account,
                                  const std::string& broker_user) {
  grpc::ClientContext context;
  Authorize(context, token);
  core::api::AccountConnection added;
  const grpc::Status s = ::tradegw::api::TradegwService::NewStub(Channel())->AddAccountConnection(
      &context,
      FrontConnection(account, "kes", front_->front_address(), {{"BrokerID", "9999"}, {"UserID", broker_user}}),
      &added);
  ASSERT_TRUE(s.ok()) << s.error_message();
}

void SimBrokerFixture::LoginAccount(const std::string& token, const std::string& account, const std::string& password) {
  grpc::ClientContext context;
  Authorize(context, token);
  trade::api::LoginReq req;
  req.set_account_id(account);
  req.set_password(password);
  trade::api::LoginRsp rsp;
  const grpc::Status s = trade::api::TradeService::NewStub(Channel())->Login(&context, req, &rsp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // An OK call is not enough: the channel's state comes in the response.
  ASSERT_EQ(rsp.status().status().state(), 3) << rsp.status().status().error().info();
}

std::unique_ptr<::trade::api::TradeService::Stub> SimBrokerFixture::OwnTradeClient() const {
  grpc::ChannelArguments args;
  // Without a local pool, gRPC may share one connection among channels with the same target and
  // arguments.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return ::trade::api::TradeService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(rpc_port_), grpc::InsecureChannelCredentials(), args));
}

}  // namespace yv::testing
