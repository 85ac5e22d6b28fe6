/*
 * Runs each account's batches on its channel in hand-over order, either on the submitting thread
 * or through one drain per lane on a worker pool. Submit chooses under the lane's lock, which
 * guards the queue and draining_. Both paths call Run, then pass its status to outcome_ without
 * holding that lock.
 */
#include "platform/tradegw/serv/command_hand_over.h"

#include <optional>
#include <utility>

namespace yv::tradegw {

CommandHandOver::CommandHandOver(Settings settings, Outcome outcome)
    : settings_(settings),
      outcome_(std::move(outcome)),
      pool_(rpc::WorkerPoolSettings{.threads = settings.threads == 0 ? 1 : settings.threads,
                                    .max_queued = 1u << 20}) {}

CommandHandOver::~CommandHandOver() { Stop(); }

void CommandHandOver::Stop() { pool_.Stop(); }

Status CommandHandOver::Run(Command& command) {
  if (command.kind == Command::Kind::kPlace) {
    auto result = command.channel->PlaceOrders(*command.context, command.batch);
    return result.ok() ? Status() : result.status();
  }
  auto result = command.channel->CancelOrders(*command.context, command.batch);
  return result.ok() ? Status() : result.status();
}

CommandHandOver::Handed CommandHandOver::Submit(CommandLane& lane, std::shared_ptr<const void> keep_alive,
                                                Command& command) {
  if (pool_.stopping()) return {};
  std::unique_lock<std::mutex> lock(lane.mu_);
  // An empty queue alone is not enough: a drain pops its last command and runs it unlocked, so the
  // queue can be empty while the channel is still busy. Without the draining_ check, this call
  // could overtake that command.
  if (!lane.draining_ && lane.queue_.empty() && command.channel->SubmitsWithoutWaiting()) {
    // The channel queues or refuses at once: call it here, in lane order.
    Handed handed{.accepted = true, .inline_result = Run(command)};
    lock.unlock();
    outcome_(command, handed.inline_result);
    return handed;
  }
  if (lane.queue_.size() >= settings_.lane_capacity) return {};
  lane.queue_.push_back(std::move(command));
  if (lane.draining_) return {.accepted = true};
  lane.draining_ = true;
  lock.unlock();
  if (!pool_.Submit([this, &lane, keep_alive] { Drain(lane, keep_alive); })) {
    // Stopping: run what is queued here so nothing handed over is lost.
    Drain(lane, std::move(keep_alive));
  }
  return {.accepted = true};
}

void CommandHandOver::Drain(CommandLane& lane, std::shared_ptr<const void> keep_alive) {
  for (;;) {
    std::optional<Command> command;  // made from the queue's front: an empty Command would make a batch
    {
      std::lock_guard<std::mutex> lock(lane.mu_);
      // The empty check and the clearing of draining_ share one lock hold. Otherwise a Submit in
      // between would rely on this drain and its batch would stay queued.
      if (lane.queue_.empty()) {
        lane.draining_ = false;
        return;
      }
      command.emplace(std::move(lane.queue_.front()));
      lane.queue_.pop_front();
    }
    Status result = Run(*command);
    outcome_(*command, result);
  }
}

}  // namespace yv::tradegw
