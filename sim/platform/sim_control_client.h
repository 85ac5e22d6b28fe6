// SimControlClient: the test side of yvplat-sim's control service (sim/platform/simctl.proto).
// Part of the test library yv_platsim_testing.
//
// Methods are named by their full path, "/history.api.HistoryService/GetHistoryBars". Every call
// has a deadline of 10 s. Thread-safe (a gRPC stub over one channel).
//
//   SimControlClient control(sim.control_address());
//   control.FailNext("/history.api.HistoryService/GetHistoryBars", 2, grpc::StatusCode::UNAVAILABLE);
//   ... exercise the code under test ...
//   auto calls = control.Calls("/history.api.HistoryService/GetHistoryBars");
//   EXPECT_EQ(calls.value[1].Metadata("x-retry-attempty"), "1");
#ifndef YV_SIM_PLATFORM_SIM_CONTROL_CLIENT_H_
#define YV_SIM_PLATFORM_SIM_CONTROL_CLIENT_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data.pb.h"

namespace grpc {
class Channel;
}

namespace yv::platsim {

// A value with the status of the call that produced it; `value` is empty unless ok().
template <typename T>
struct SimResult {
  grpc::Status status;
  T value{};
  bool ok() const { return status.ok(); }
};

// One platform call as the simulator recorded it.
struct RecordedCall {
  uint64_t seq = 0;
  std::string method;
  // Keys in lower case, values as received ("-bin" values raw).
  std::vector<std::pair<std::string, std::string>> metadata;
  // The serialized request; parse it with the request type of `method`.
  std::string request;
  // Status code answered; -1 while the call is still held (hung or delayed).
  int code = -1;
  std::string peer;
  int64_t received_at_unix_ns = 0;
  // The caller's deadline (nanoseconds since the Unix epoch), 0 without one.
  int64_t deadline_unix_ns = 0;

  // The first value of `key`, or none.
  std::optional<std::string> Metadata(std::string_view key) const;
  // Every value of `key` in arrival order.
  std::vector<std::string> MetadataValues(std::string_view key) const;
};

class SimControlClient {
 public:
  explicit SimControlClient(const std::string& control_address);
  ~SimControlClient();
  SimControlClient(const SimControlClient&) = delete;
  SimControlClient& operator=(const SimControlClient&) = delete;

  // The next `count` calls of `method` fail with `code` and `message` (0 clears).
  grpc::Status FailNext(std::string_view method, int count, grpc::StatusCode code,
                        std::string message = "failure injected by yvplat-sim");
  // Every call of `method` is answered after `delay` (0 clears).
  grpc::Status SetDelay(std::string_view method, std::chrono::milliseconds delay);
  // Calls of `method` wait until Release (or until their caller gives up).
  grpc::Status Hang(std::string_view method);
  grpc::Status Release(std::string_view method);

  // Recorded calls of `method` (empty: all methods), in arrival order.
  SimResult<std::vector<RecordedCall>> Calls(std::string_view method = "");
  // Polls until at least `count` calls of `method` are recorded; DEADLINE_EXCEEDED after
  // `timeout`. Use it to know that a hung call has arrived.
  SimResult<std::vector<RecordedCall>> WaitForCalls(std::string_view method, size_t count,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  grpc::Status ClearCalls(std::string_view method = "");
  // Clears every switch and record.
  grpc::Status Reset();

  // Sets a symbol's last price (0: no trades; the walk then stays at 0).
  grpc::Status SetPrice(const std::string& symbol, double price);
  // Adds or replaces an instrument, modified now; `price` 0 starts its walk at pre_close.
  grpc::Status UpsertInstrument(const data::api::Instrument& instrument, double price = 0);

  // Remote trade gateway mode: what logins answer (token, state, error info), what GetAccountStatus
  // answers, and one message published on the gateway's MQTT server.
  grpc::Status SetGatewayLogin(const std::string& token, int32_t state, const std::string& error_info = "");
  grpc::Status SetGatewayStatus(int32_t state);
  grpc::Status Publish(const std::string& topic, const std::string& payload);

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_SIM_CONTROL_CLIENT_H_
