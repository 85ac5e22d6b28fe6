/*
 * Sends queued reports to the server in numbered batches over a gRPC stream, and sends again
 * whatever was not acknowledged when a stream ends. Push queues a report; the sender thread in Run
 * opens one stream after another, RunStream writes the batches and ReadAcks, on a second thread,
 * removes what the server took. All of them share mu_: pending_ starts at report acked_ + 1, and
 * sent_ marks how far the current stream has got. send_cv_ wakes the sender, ack_cv_ those who
 * wait for its progress.
 */
#include "tradegw-direct/tgw-ctp/src/report_stream.h"

#include <algorithm>

namespace yv::kestrion {

using std::chrono::milliseconds;

ReportStream::ReportStream(tradegw::api::AccountChannelLocal::StubInterface& stub, ReportStreamSettings settings)
    : stub_(stub), settings_(std::move(settings)) {}

ReportStream::~ReportStream() { Finish(std::chrono::steady_clock::now()); }

void ReportStream::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  started_ = true;
  sender_ = std::thread([this] { Run(); });
}

uint64_t ReportStream::Push(tradegw::api::Report report) {
  std::lock_guard<std::mutex> lock(mu_);
  // 0 tells the caller that the report was not queued; otherwise the result is the number to give
  // to WaitAcked.
  if (dead_ || cancel_) return 0;
  pending_.push_back(std::move(report));
  ++next_seq_;
  send_cv_.notify_one();
  return next_seq_;
}

ReportStream::Mode ReportStream::WaitMode(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  ack_cv_.wait_for(lock, timeout, [this] { return answered_; });
  return mode_;
}

ReportStream::Acked ReportStream::WaitAcked(uint64_t seq, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t acks = acks_;
  ack_cv_.wait_for(lock, timeout, [&] { return acked_ >= seq || dead_; });
  // The second value tells whether any acknowledgement came during the wait: waiting for 5 while
  // acked_ moves from 2 to 3 gives false, true.
  return Acked{acked_ >= seq, acks_ != acks};
}

uint64_t ReportStream::acked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acked_;
}

void ReportStream::Finish(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    finishing_ = true;
    send_cv_.notify_all();
    // The sender ends once everything is acknowledged (or nothing more can be sent); past the deadline its
    // stream is cancelled.
    ack_cv_.wait_until(lock, deadline, [this] { return done_ || !started_; });
    cancel_ = true;
    // context_ points to a local of RunStream, which clears it under mu_ before returning, so the
    // pointer is valid while the lock is held.
    if (context_ != nullptr) context_->TryCancel();
    send_cv_.notify_all();
  }
  // Joined without mu_, which the sender needs in order to end.
  if (sender_.joinable()) sender_.join();
}

void ReportStream::Run() {
  milliseconds pause = settings_.reopen_pause;
  for (;;) {
    const auto opened = std::chrono::steady_clock::now();
    const uint64_t acks_before = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return acks_;
    }();
    const grpc::Status status = RunStream();
    bool report = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!answered_) {
        // The first stream's end, before any acknowledgement: a server that does not serve it takes the unary
        // methods instead.
        answered_ = true;
        if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
          mode_ = Mode::kUnary;
          dead_ = true;
        } else {
          mode_ = Mode::kStream;
        }
        ack_cv_.notify_all();
      }
      if (dead_ || cancel_ || (finishing_ && AllAckedLocked())) break;
      report = !status.ok();
    }
    // on_failure runs without mu_ held, so Push and the waiting calls are not blocked by it. False
    // means try again.
    if (report && settings_.on_failure(status)) {
      std::lock_guard<std::mutex> lock(mu_);
      dead_ = true;  // refused: this process is no longer the account's adapter
      pending_.clear();
      ack_cv_.notify_all();
      break;
    }
    // A stream that was acknowledged or lived a while is opened again after the short pause; streams that keep
    // ending at once (a server refusing them) after a growing one.
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (acks_ != acks_before || std::chrono::steady_clock::now() - opened >= settings_.reopen_pause_max) {
        pause = settings_.reopen_pause;
      }
      send_cv_.wait_for(lock, pause, [this] { return cancel_; });
      if (cancel_) break;
    }
    // From 100 ms with a maximum of 1 s, the waits are 100, 200, 400, 800 and then 1000 ms.
    pause = std::min(pause * 2, settings_.reopen_pause_max);
  }
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  ack_cv_.notify_all();
}

grpc::Status ReportStream::RunStream() {
  grpc::ClientContext ctx;
  settings_.prepare(ctx);
  std::unique_ptr<Stream> stream = stub_.PushReports(&ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A Finish that came before context_ was set had nothing to cancel, so its cancel_ is honoured
    // here, under the same lock that publishes the context.
    if (cancel_) ctx.TryCancel();
    context_ = &ctx;
    // With acked_ 3 and sent_ 7, the new stream starts again at report 4.
    sent_ = acked_;  // every report not acknowledged goes again
    broken_ = false;
  }
  std::thread reader([this, &stream] { ReadAcks(*stream); });
  bool first = true;  // the first batch goes even when empty: it names the account and is acknowledged
  bool close = false;
  for (;;) {
    tradegw::api::ReportBatch batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      send_cv_.wait(
          lock, [&] { return first || broken_ || cancel_ || sent_ < next_seq_ || (finishing_ && AllAckedLocked()); });
      if (broken_ || cancel_) break;
      if (!first && sent_ == next_seq_) {
        close = true;  // finishing, and everything is acknowledged
        break;
      }
      batch = NextBatchLocked();
      first = false;
    }
    // Written without the lock, so Push and ReadAcks go on while the write blocks.
    if (!stream->Write(batch)) break;
  }
  if (close) stream->WritesDone();
  // The reader uses the stream, so it must end before Finish is called and the stream goes away.
  reader.join();
  const grpc::Status status = stream->Finish();
  std::lock_guard<std::mutex> lock(mu_);
  context_ = nullptr;
  return status;
}

void ReportStream::ReadAcks(Stream& stream) {
  tradegw::api::ReportAck ack;
  while (stream.Read(&ack)) {
    std::lock_guard<std::mutex> lock(mu_);
    // Capped at what this stream sent: with acked_ 3 and sent_ 7, an answer of 5 removes two
    // reports and one of 9 counts as 7. A number at or below acked_ removes nothing.
    const uint64_t taken = std::min<uint64_t>(ack.taken_seq(), sent_);
    if (taken > acked_) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken - acked_));
      acked_ = taken;
    }
    ++acks_;
    if (!answered_) {
      answered_ = true;
      mode_ = Mode::kStream;
    }
    ack_cv_.notify_all();
    if (finishing_) send_cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Wakes a sender that has nothing to write and would otherwise not notice the stream's end.
  broken_ = true;
  send_cv_.notify_all();
}

tradegw::api::ReportBatch ReportStream::NextBatchLocked() {
  tradegw::api::ReportBatch batch;
  batch.set_account_id(settings_.account_id);
  batch.set_first_seq(sent_ + 1);
  size_t bytes = 0;
  for (size_t i = sent_ - acked_; i < pending_.size(); ++i) {
    const size_t size = pending_[i].ByteSizeLong();
    // The first report goes whatever its size, or an oversized one would block the queue. With a
    // limit of 100, sizes 60, 30 and 20 make a batch of two. Reports are copied, as pending_ keeps
    // them until they are acknowledged.
    if (bytes != 0 && bytes + size > settings_.batch_bytes) break;
    *batch.add_reports() = pending_[i];
    bytes += size;
    ++sent_;
  }
  return batch;
}

}  // namespace yv::kestrion
