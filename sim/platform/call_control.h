// Fault switches and the call record of yvplat-sim's platform methods.
//
// Every platform call enters through Admit(), which records it and then applies the method's
// switches in this order: hang (wait until released), delay, fail-next. Thread-safe: one mutex
// guards all state; waiting calls wait on a condition variable, never holding the mutex.
#ifndef YV_SIM_PLATFORM_CALL_CONTROL_H_
#define YV_SIM_PLATFORM_CALL_CONTROL_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yv::platsim {

struct CallRecord {
  uint64_t seq = 0;
  std::string method;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string request;
  // -1 while the call runs.
  int code = -1;
  std::string peer;
  int64_t received_at_unix_ns = 0;
  // The caller's deadline, nanoseconds since the Unix epoch; 0 without one.
  int64_t deadline_unix_ns = 0;
};

class CallControl {
 public:
  // Calls of at most this many per method are kept; older ones are dropped first.
  static constexpr size_t kMaxRecordsPerMethod = 1000;

  // `methods`: the full paths ("/pkg.Service/Method") that may be switched and recorded.
  explicit CallControl(std::set<std::string> methods);
  CallControl(const CallControl&) = delete;
  CallControl& operator=(const CallControl&) = delete;

  // The method's full path with a leading "/", or empty when the method is not one of ours.
  std::string Normalize(std::string_view method) const;

  // Switches; `method` must be a normalized path of ours.
  void FailNext(const std::string& method, int count, grpc::Status status);
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  // Hanging on; false releases the calls that wait.
  void SetHang(const std::string& method, bool hang);

  struct Admission {
    uint64_t seq = 0;
    // Not ok: answer the call with this status (an injected failure, or CANCELLED when the caller
    // gave up or the simulator stops while the call waited).
    grpc::Status status;
  };
  // Records the call, then waits and fails as the switches say. `cancelled` is polled while the
  // call waits.
  Admission Admit(const std::string& method, std::vector<std::pair<std::string, std::string>> metadata,
                  std::string request, std::string peer, const std::function<bool()>& cancelled,
                  int64_t deadline_unix_ns = 0);
  // Stores the status code that call `seq` of `method` was answered with.
  void Finish(const std::string& method, uint64_t seq, int code);

  // Recorded calls of `method` (empty: all), in arrival order.
  std::vector<CallRecord> Calls(const std::string& method) const;
  void ClearCalls(const std::string& method);
  // Clears every switch (waiting calls go on) and every record.
  void Reset();
  // Releases every waiting call with CANCELLED and makes later waits end at once.
  void Shutdown();

 private:
  struct Switches {
    int fail_count = 0;
    grpc::Status fail_status;
    std::chrono::milliseconds delay{0};
    bool hang = false;
    // Bumped by every release, so that a waiting call sees a release even when hanging is turned
    // on again before it wakes.
    uint64_t release_epoch = 0;
  };

  // Waits until `done` holds, the caller cancels or the simulator stops; false unless `done`.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled);

  const std::set<std::string> methods_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;                                // guarded by mu_
  uint64_t next_seq_ = 1;                                // guarded by mu_
  std::map<std::string, Switches> switches_;             // guarded by mu_
  std::map<std::string, std::deque<CallRecord>> calls_;  // guarded by mu_
};

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_CALL_CONTROL_H_
