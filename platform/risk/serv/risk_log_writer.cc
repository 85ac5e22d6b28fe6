#include "platform/risk/serv/risk_log_writer.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace yv::risk {

RiskLogWriter::RiskLogWriter(DBModel& store, RiskLogWriterSettings settings)
    : store_(store), settings_(std::move(settings)) {
  thread_ = std::thread([this] { Run(); });
}

RiskLogWriter::~RiskLogWriter() { Stop(); }

void RiskLogWriter::Add(const ::risk::api::RiskLog& log) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The bound counts the logs being written too: a failed chunk comes back into the queue.
    if (queue_.size() + in_flight_ >= settings_.max_queued) {
      ++dropped_;
      if (!warned_full_) {
        warned_full_ = true;
        settings_.logger.Warn("risk log queue full, dropping", {{"queued", queue_.size()}});
      }
      return;
    }
    queue_.push_back(log);
    wake = queue_.size() >= settings_.batch;
  }
  if (wake) cv_.notify_one();
}

void RiskLogWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

size_t RiskLogWriter::Backlog() const {
  std::lock_guard lock(mu_);
  return queue_.size() + in_flight_;
}

uint64_t RiskLogWriter::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

uint64_t RiskLogWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void RiskLogWriter::Discard(const std::vector<std::string>& account_ids) {
  std::unique_lock lock(mu_);
  // A chunk that fails goes back into the queue when the write ends: only then is the queue complete.
  done_cv_.wait_for(lock, settings_.drain_limit, [&] { return in_flight_ == 0; });
  std::erase_if(queue_, [&](const ::risk::api::RiskLog& log) {
    return std::find(account_ids.begin(), account_ids.end(), log.account_id()) != account_ids.end();
  });
}

bool RiskLogWriter::WaitWritten(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return done_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

void RiskLogWriter::Run() {
  std::chrono::steady_clock::time_point drain_deadline{};
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, settings_.interval, [&] { return stopping_ || queue_.size() >= settings_.batch; });
    if (stopping_ && drain_deadline == std::chrono::steady_clock::time_point{}) {
      drain_deadline = std::chrono::steady_clock::now() + settings_.drain_limit;
    }
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    if (stopping_ && std::chrono::steady_clock::now() > drain_deadline) {
      dropped_ += queue_.size();
      settings_.logger.Warn("risk logs not stored before shutdown", {{"count", queue_.size()}});
      queue_.clear();
      break;
    }
    // Everything queued is taken in one swap, so Add never waits behind a copy; it is written in chunks of
    // `batch`, one transaction each.
    std::deque<::risk::api::RiskLog> taken;
    taken.swap(queue_);
    in_flight_ = taken.size();
    lock.unlock();
    Status status;
    bool out_of_time = false;
    std::vector<::risk::api::RiskLog> chunk;
    while (!taken.empty() && !out_of_time) {
      const size_t n = std::min(settings_.batch, taken.size());
      chunk.assign(std::make_move_iterator(taken.begin()),
                   std::make_move_iterator(taken.begin() + static_cast<ptrdiff_t>(n)));
      status = store_.AddRiskLogs(chunk);
      if (!status.ok()) {
        // The failed chunk goes back where it came from.
        std::move(chunk.begin(), chunk.end(), taken.begin());
        break;
      }
      taken.erase(taken.begin(), taken.begin() + static_cast<ptrdiff_t>(n));
      std::lock_guard written(mu_);
      written_ += n;
      in_flight_ -= n;
      out_of_time = stopping_ && drain_deadline != std::chrono::steady_clock::time_point{} &&
                    std::chrono::steady_clock::now() > drain_deadline;
    }
    lock.lock();
    in_flight_ = 0;
    if (!status.ok()) settings_.logger.Warn("failed to store risk logs", {ErrorField(status), {"count", taken.size()}});
    if (!taken.empty()) {
      // What was not written goes back ahead of what came meanwhile, as far as the bound allows.
      const size_t room = settings_.max_queued > queue_.size() ? settings_.max_queued - queue_.size() : 0;
      const size_t keep = std::min(room, taken.size());
      dropped_ += taken.size() - keep;
      queue_.insert(queue_.begin(), std::make_move_iterator(taken.begin()),
                    std::make_move_iterator(taken.begin() + static_cast<ptrdiff_t>(keep)));
    }
    if (status.ok()) {
      warned_full_ = queue_.size() >= settings_.max_queued;
    } else if (!stopping_) {
      cv_.wait_for(lock, settings_.interval, [&] { return stopping_; });
    }
    done_cv_.notify_all();
  }
  done_cv_.notify_all();
}

}  // namespace yv::risk
