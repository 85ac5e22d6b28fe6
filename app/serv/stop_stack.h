// StopStack: what start-up started, stopped in reverse order. Each start-up step that starts a part pushes
// the part's stop right after the part started, so the shutdown stops exactly what runs, last started first,
// without a list to keep in step with the start-up.
//
// ShutdownHooks: what the shutdown does before it stops the parts, while everything still runs (stopping
// the running strategies, the trade gateway's flush), in the order the steps added them.
//
// Not thread-safe: start-up and shutdown run on one thread.
#ifndef YV_APP_SERV_STOP_STACK_H_
#define YV_APP_SERV_STOP_STACK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace yv::serv {

class StopStack {
 public:
  using Deadline = std::chrono::system_clock::time_point;
  // Stops one part; parts that let running work finish do so until `deadline`.
  using Stop = std::function<void(Deadline deadline)>;

  void Push(std::string name, Stop stop) { stops_.push_back({std::move(name), std::move(stop)}); }

  // Runs every stop pushed so far, the last pushed first, each once, and empties the stack.
  void RunAll(Deadline deadline) {
    while (!stops_.empty()) {
      Entry entry = std::move(stops_.back());
      stops_.pop_back();
      if (entry.stop) entry.stop(deadline);
    }
  }

  // The names of the parts to stop, in the order they would stop.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) names.push_back(it->name);
    return names;
  }
  size_t size() const { return stops_.size(); }

 private:
  struct Entry {
    std::string name;
    Stop stop;
  };
  std::vector<Entry> stops_;
};

class ShutdownHooks {
 public:
  // Runs with the shutdown's reason (1: restart).
  using Hook = std::function<void(int32_t reason)>;

  void Add(Hook hook) { hooks_.push_back(std::move(hook)); }

  // Runs every hook in the order added, each once.
  void RunAll(int32_t reason) {
    std::vector<Hook> hooks = std::move(hooks_);
    hooks_.clear();
    for (Hook& hook : hooks) {
      if (hook) hook(reason);
    }
  }

 private:
  std::vector<Hook> hooks_;
};

}  // namespace yv::serv

#endif  // YV_APP_SERV_STOP_STACK_H_
