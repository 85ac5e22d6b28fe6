// CommandHandOver: the ordered, bounded hand-over of each account's order and cancel batches to its
// channel. Every account has one lane: the batches of one account reach its channel in the order they were
// handed over, whatever thread handed them, and never two at once.
//
//  - A channel that never waits (TradingChannel::SubmitsWithoutWaiting: it queues or refuses at once) is
//    called on the handing thread, under the lane's lock, when nothing of the lane is pending: no thread
//    hop on the order path.
//  - Any other channel is called from the hand-over's few threads: the batch joins the lane's queue (at
//    most `lane_capacity` batches; beyond it the hand-over refuses at once) and one drain per lane at a
//    time takes them in order. A slow channel holds one thread per lane that has work, never one per batch.
//
// The runner (the gateway) makes the channel call and turns a refusal into rejections; it runs without the
// lane's lock. Thread-safe. Stop refuses further batches, lets queued ones run and joins the threads.
#ifndef YV_PLATFORM_TRADEGW_SERV_COMMAND_HAND_OVER_H_
#define YV_PLATFORM_TRADEGW_SERV_COMMAND_HAND_OVER_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "account.pb.h"
#include "platform/core/auth/worker_pool.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/trading_channel.h"

namespace yv::tradegw {

// The orders or cancels of one command.
using CommandBatch = core::api::Orders;

struct Command {
  enum class Kind { kPlace, kCancel };
  Kind kind = Kind::kPlace;
  std::shared_ptr<TradingChannel> channel;
  CommandBatch batch;
  std::shared_ptr<const ChannelContext> context;
};

// One account's lane; owned by its account record.
class CommandLane {
 public:
  CommandLane() = default;
  CommandLane(const CommandLane&) = delete;
  CommandLane& operator=(const CommandLane&) = delete;

 private:
  friend class CommandHandOver;
  std::mutex mu_;
  std::deque<Command> queue_;  // guarded by mu_
  bool draining_ = false;      // guarded by mu_
};

class CommandHandOver {
 public:
  // The channel's answer to one command: the result of PlaceOrders / CancelOrders.
  using Outcome = std::function<void(Command& command, const Status& result)>;

  struct Settings {
    size_t threads = 4;
    size_t lane_capacity = 4096;
  };

  CommandHandOver(Settings settings, Outcome outcome);
  ~CommandHandOver();
  CommandHandOver(const CommandHandOver&) = delete;
  CommandHandOver& operator=(const CommandHandOver&) = delete;

  // What became of one command handed over.
  struct Handed {
    // False (nothing done, the command left as it was) when the lane is full or the hand-over stopped; the
    // caller rejects the batch.
    bool accepted = false;
    // The channel's result when it was called on this thread (after the outcome ran); ok otherwise.
    Status inline_result;
  };

  // Hands one command over; the command is moved from once accepted. `lane` must outlive the drain (the
  // account record holds it; the drain keeps a reference to `keep_alive`).
  Handed Submit(CommandLane& lane, std::shared_ptr<const void> keep_alive, Command& command);

  void Stop();

 private:
  void Drain(CommandLane& lane, std::shared_ptr<const void> keep_alive);
  static Status Run(Command& command);

  const Settings settings_;
  const Outcome outcome_;
  rpc::WorkerPool pool_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_COMMAND_HAND_OVER_H_
