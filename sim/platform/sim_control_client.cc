/*
 * Drives the simulator's control service from a test: each control method fills a request message
 * and passes it with a stub method pointer to Call, which runs one blocking RPC and returns its
 * status. The channel is the only member, so no state is kept between calls. Calls also turns the
 * protobuf answer into plain structs, and WaitForCalls repeats Calls until enough records exist.
 * The switches set here act in the simulator, so a test sets them before it runs the code that
 * they should affect.
 */
#include "sim/platform/sim_control_client.h"

#include <grpcpp/grpcpp.h>

#include <thread>

#include "simctl.grpc.pb.h"

namespace yv::platsim {
namespace {

// Applies to each RPC separately. A WaitForCalls poll that starts just before its own timeout can
// therefore add up to this much to the total wait.
constexpr std::chrono::seconds kCallDeadline{10};
constexpr std::chrono::milliseconds kWaitPoll{10};

// Takes the RPC as a pointer to a stub member, so one body serves methods with different message
// types. The context is local because gRPC allows a ClientContext for one call only; the stub is a
// thin wrapper that shares the channel.
template <typename Request, typename Response, typename Method>
grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel, Method method, const Request& request,
                  Response* response) {
  grpc::ClientContext ctx;
  // Without a deadline a simulator that stops answering would block the test for good.
  ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  yvplatsim::SimControl::Stub stub(channel);
  return (stub.*method)(&ctx, request, response);
}

}  // namespace

// Compares the key byte for byte, so ask for "x-retry-attempty", not "X-Retry-Attempty".
std::optional<std::string> RecordedCall::Metadata(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Gives an empty vector for an absent key, which looks different from a key that was sent with an
// empty value.
std::vector<std::string> RecordedCall::MetadataValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Creating a channel does not connect. A wrong address shows up as a failed status of the first
// RPC, not here.
SimControlClient::SimControlClient(const std::string& control_address)
    : channel_(grpc::CreateChannel(control_address, grpc::InsecureChannelCredentials())) {}

SimControlClient::~SimControlClient() = default;

// The code travels as its number, UNAVAILABLE as 14. The service refuses 0 (OK) while count is
// above 0.
grpc::Status SimControlClient::FailNext(std::string_view method, int count, grpc::StatusCode code,
                                        std::string message) {
  yvplatsim::FailNextReq req;
  req.set_method(std::string(method));
  req.set_count(count);
  req.set_code(static_cast<int32_t>(code));
  req.set_message(std::move(message));
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::FailNext, req, &rsp);
}

grpc::Status SimControlClient::SetDelay(std::string_view method, std::chrono::milliseconds delay) {
  yvplatsim::SetDelayReq req;
  req.set_method(std::string(method));
  // The parameter type has already converted other units: std::chrono::seconds(2) arrives here as
  // 2000.
  req.set_delay_ms(delay.count());
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::SetDelay, req, &rsp);
}

// Shares the SetHang RPC with Release and differs only in the flag. It returns once the switch is
// set, without waiting for a call to be held.
grpc::Status SimControlClient::Hang(std::string_view method) {
  yvplatsim::SetHangReq req;
  req.set_method(std::string(method));
  req.set_hang(true);
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::SetHang, req, &rsp);
}

grpc::Status SimControlClient::Release(std::string_view method) {
  yvplatsim::SetHangReq req;
  req.set_method(std::string(method));
  req.set_hang(false);
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::SetHang, req, &rsp);
}

SimResult<std::vector<RecordedCall>> SimControlClient::Calls(std::string_view method) {
  yvplatsim::MethodReq req;
  req.set_method(std::string(method));
  yvplatsim::Calls rsp;
  SimResult<std::vector<RecordedCall>> out;
  out.status = Call(channel_, &yvplatsim::SimControl::Stub::GetCalls, req, &rsp);
  // A failed RPC returns before the copy loop, which keeps value empty whenever ok() is false.
  if (!out.ok()) return out;
  for (const yvplatsim::RecordedCall& c : rsp.data()) {
    RecordedCall& r = out.value.emplace_back();
    r.seq = c.seq();
    r.method = c.method();
    for (const auto& e : c.metadata()) r.metadata.emplace_back(e.key(), e.value());
    r.request = c.request();
    r.code = c.code();
    r.peer = c.peer();
    r.received_at_unix_ns = c.received_at_unix_ns();
    r.deadline_unix_ns = c.deadline_unix_ns();
  }
  return out;
}

// Measures the timeout on the steady clock, so that a change of the system time neither shortens
// nor stretches the wait.
SimResult<std::vector<RecordedCall>> SimControlClient::WaitForCalls(std::string_view method, size_t count,
                                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    SimResult<std::vector<RecordedCall>> calls = Calls(method);
    // Tested before the deadline, so a timeout of 0 still gets one look and count 0 returns after
    // the first answer. A failed poll ends the wait at once instead of being retried.
    if (!calls.ok() || calls.value.size() >= count) return calls;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Reports how far it got, for example "1 of 2 calls of ... recorded in time", and drops the
      // partial records.
      return {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::to_string(calls.value.size()) + " of " +
                                                                    std::to_string(count) + " calls of " +
                                                                    std::string(method) + " recorded in time"),
              {}};
    }
    std::this_thread::sleep_for(kWaitPoll);
  }
}

grpc::Status SimControlClient::ClearCalls(std::string_view method) {
  yvplatsim::MethodReq req;
  req.set_method(std::string(method));
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::ClearCalls, req, &rsp);
}

grpc::Status SimControlClient::Reset() {
  yvplatsim::Empty req;
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::Reset, req, &rsp);
}

grpc::Status SimControlClient::SetPrice(const std::string& symbol, double price) {
  yvplatsim::SetPriceReq req;
  req.set_symbol(symbol);
  req.set_price(price);
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::SetPrice, req, &rsp);
}

grpc::Status SimControlClient::UpsertInstrument(const data::api::Instrument& instrument, double price) {
  yvplatsim::UpsertInstrumentReq req;
  *req.mutable_instrument() = instrument;
  req.set_price(price);
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::UpsertInstrument, req, &rsp);
}

// Replaces token, state and error text together; leaving out error_info clears an earlier text.
grpc::Status SimControlClient::SetGatewayLogin(const std::string& token, int32_t state, const std::string& error_info) {
  yvplatsim::SetGatewayLoginReq req;
  req.set_token(token);
  req.set_state(state);
  req.set_error_info(error_info);
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::SetGatewayLogin, req, &rsp);
}

// Changes GetAccountStatus answers only; the state that Login reports is set by SetGatewayLogin.
grpc::Status SimControlClient::SetGatewayStatus(int32_t state) {
  yvplatsim::SetGatewayStatusReq req;
  req.set_state(state);
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::SetGatewayStatus, req, &rsp);
}

grpc::Status SimControlClient::Publish(const std::string& topic, const std::string& payload) {
  yvplatsim::PublishReq req;
  req.set_topic(topic);
  req.set_payload(payload);
  yvplatsim::Empty rsp;
  return Call(channel_, &yvplatsim::SimControl::Stub::Publish, req, &rsp);
}

}  // namespace yv::platsim
