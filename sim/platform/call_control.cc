/*
 * Holds back, fails and logs gRPC calls as the switches of their method ask. A call goes through
 * Admit, which files a record and may wait in WaitUntil; the seq it returns is what Finish later
 * needs to add the status code. SetHang, Reset and Shutdown change the shared state under the
 * mutex and then wake the waiters. Since a wait gives up the mutex, Admit reads the switches
 * afresh after it.
 */
#include "sim/platform/call_control.h"

#include <algorithm>

namespace yv::platsim {
namespace {

// How often a waiting call looks whether its caller gave up.
constexpr std::chrono::milliseconds kCancelPoll{20};

}  // namespace

CallControl::CallControl(std::set<std::string> methods) : methods_(std::move(methods)) {}

// "pkg.Service/Method" and "/pkg.Service/Method" both give the slashed form.
std::string CallControl::Normalize(std::string_view method) const {
  std::string path(method);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return methods_.count(path) != 0 ? path : std::string();
}

// Replaces what is left of an earlier count instead of adding to it; a negative count switches
// failing off.
void CallControl::FailNext(const std::string& method, int count, grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  Switches& s = switches_[method];
  s.fail_count = std::max(count, 0);
  s.fail_status = std::move(status);
}

void CallControl::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  switches_[method].delay = std::max(delay, std::chrono::milliseconds(0));
}

void CallControl::SetHang(const std::string& method, bool hang) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Switches& s = switches_[method];
    // Counts only a change from on to off, so releasing a method that does not hang leaves the
    // epoch alone.
    if (s.hang && !hang) ++s.release_epoch;
    s.hang = hang;
  }
  cv_.notify_all();
}

// Reaching the deadline also returns true; the delay in Admit relies on this, as its `done` never
// holds.
bool CallControl::WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                            std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled) {
  while (!done()) {
    if (shutdown_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // Sleeps 20 ms at most, because nothing notifies cv_ when a caller cancels.
    cv_.wait_until(lock, std::min(deadline, now + kCancelPoll));
    if (shutdown_) return false;
    // The probe asks gRPC about the call; it takes no lock of ours, but keep it outside mu_.
    lock.unlock();
    const bool gave_up = cancelled && cancelled();
    lock.lock();
    if (gave_up) return false;
  }
  return true;
}

CallControl::Admission CallControl::Admit(const std::string& method,
                                          std::vector<std::pair<std::string, std::string>> metadata,
                                          std::string request, std::string peer,
                                          const std::function<bool()>& cancelled, int64_t deadline_unix_ns) {
  std::unique_lock<std::mutex> lock(mu_);
  Admission admission;
  admission.seq = next_seq_++;
  CallRecord& record = calls_[method].emplace_back();
  record.seq = admission.seq;
  record.method = method;
  record.metadata = std::move(metadata);
  record.request = std::move(request);
  record.peer = std::move(peer);
  record.deadline_unix_ns = deadline_unix_ns;
  record.received_at_unix_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The new record is at the back, so trimming the front cannot drop it.
  if (calls_[method].size() > kMaxRecordsPerMethod) calls_[method].pop_front();

  const grpc::Status cancelled_status(grpc::StatusCode::CANCELLED, "call cancelled while the simulator held it");
  const auto forever = std::chrono::steady_clock::time_point::max();
  Switches& s = switches_[method];
  if (s.hang) {
    // If hanging goes off and on before this call wakes, hang reads true again, but the epoch has
    // moved from, say, 3 to 4 and lets it go.
    const uint64_t epoch = s.release_epoch;
    const bool released = WaitUntil(
        lock, [&] { return !switches_[method].hang || switches_[method].release_epoch != epoch; }, forever, cancelled);
    if (!released) {
      admission.status = cancelled_status;
      return admission;
    }
  }
  // Read after the hang, so a delay set or cleared meanwhile counts.
  const std::chrono::milliseconds delay = switches_[method].delay;
  if (delay.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + delay;
    if (!WaitUntil(
            lock, [] { return false; }, until, cancelled)) {
      admission.status = cancelled_status;
      return admission;
    }
  }
  Switches& after = switches_[method];
  // Used up only after the waits: a call cancelled while waiting leaves the count for the next
  // one. With a count of 2, the third call passes.
  if (after.fail_count > 0) {
    --after.fail_count;
    admission.status = after.fail_status;
  }
  return admission;
}

// Searches from the newest record back. The record may be gone through trimming, ClearCalls or
// Reset; then the code is dropped.
void CallControl::Finish(const std::string& method, uint64_t seq, int code) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(method);
  if (it == calls_.end()) return;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->seq == seq) {
      r->code = code;
      return;
    }
  }
}

std::vector<CallRecord> CallControl::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CallRecord> out;
  for (const auto& [name, records] : calls_) {
    if (!method.empty() && name != method) continue;
    out.insert(out.end(), records.begin(), records.end());
  }
  // The map yields records grouped by method name; seq restores the order across methods.
  std::sort(out.begin(), out.end(), [](const CallRecord& a, const CallRecord& b) { return a.seq < b.seq; });
  return out;
}

void CallControl::ClearCalls(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  if (method.empty()) {
    calls_.clear();
  } else {
    calls_.erase(method);
  }
}

void CallControl::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, s] : switches_) {
      if (s.hang) ++s.release_epoch;
      s.hang = false;
      s.delay = std::chrono::milliseconds(0);
      s.fail_count = 0;
    }
    calls_.clear();
  }
  cv_.notify_all();
}

void CallControl::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

}  // namespace yv::platsim
