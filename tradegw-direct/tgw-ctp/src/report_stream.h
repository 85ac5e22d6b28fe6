// ReportStream: the adapter's reports to the terminal server over its report stream (PushReports of
// tradegw.api.AccountChannelLocal), in the order they were made, without waiting for an answer per report.
//
// Push numbers each report (1, 2, ... for the run) and queues it; nothing on the caller's thread touches the
// network. The sender thread opens the stream, writes what is queued in batches (everything that came while
// the last write ran, up to 256 KiB a batch) and takes the server's acknowledgements ("every report up to n
// taken") on a reader thread of each stream; a report leaves the queue once acknowledged. A stream that ends
// is opened again after a pause (50 ms, doubled while streams keep ending at once, 1 s at most) and starts
// from the first report not acknowledged: the server skips by number what it took already, so every report
// is taken once and in order, also across a break. The first batch of every stream names the account; it
// may be empty, and is acknowledged all the same.
//
// The first stream tells whether the server serves the stream at all (WaitMode): an answer UNIMPLEMENTED
// before any acknowledgement leaves the mode kUnary (the reports then go through the unary methods, as an
// older server takes them) and ends the sender. A refusal ("account not existed", `refusal` says which
// statuses are) ends the sender for good: `on_failure` is told, and the queue is dropped. Other failures of
// a stream are told to `on_failure` and the stream is opened again.
//
// Stop: Finish(deadline) lets the sender write what is queued until everything is acknowledged or the deadline
// passes, then ends the stream (cancelled when it still waits) and joins the threads. Thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "aclocal.service.grpc.pb.h"

namespace yv::kestrion {

struct ReportStreamSettings {
  std::string account_id;
  // Adds the metadata of every call.
  std::function<void(grpc::ClientContext&)> prepare;
  // A stream's failure; true when the status is the server's refusal of this process.
  std::function<bool(const grpc::Status&)> on_failure;
  std::chrono::milliseconds reopen_pause{50};
  std::chrono::milliseconds reopen_pause_max{1'000};
  size_t batch_bytes = 256 * 1024;
};

class ReportStream {
 public:
  enum class Mode {
    kUnknown,  // the first stream has not answered yet
    kStream,   // the server takes the stream
    kUnary,    // the server does not serve it: nothing more goes through this object
  };

  ReportStream(tradegw::api::AccountChannelLocal::StubInterface& stub, ReportStreamSettings settings);
  ~ReportStream();
  ReportStream(const ReportStream&) = delete;
  ReportStream& operator=(const ReportStream&) = delete;

  // Starts the sender thread. Once.
  void Start();
  // Queues `report`; its number. Dropped (0) once the stream was refused or has finished.
  uint64_t Push(tradegw::api::Report report);
  // Waits until the first stream has answered (an acknowledgement or its end) or `timeout` passed; the mode.
  Mode WaitMode(std::chrono::milliseconds timeout);

  struct Acked {
    bool acked = false;       // report `seq` is acknowledged
    bool progressed = false;  // some acknowledgement came during the wait
  };
  // Waits up to `timeout` for report `seq` to be acknowledged.
  Acked WaitAcked(uint64_t seq, std::chrono::milliseconds timeout);
  // Writes what is queued until all of it is acknowledged or `deadline` passes, then ends the stream and
  // joins the threads. Idempotent.
  void Finish(std::chrono::steady_clock::time_point deadline);

  uint64_t acked() const;

 private:
  using Stream = grpc::ClientReaderWriterInterface<tradegw::api::ReportBatch, tradegw::api::ReportAck>;

  void Run();
  // One stream, from its opening to its end; its status.
  grpc::Status RunStream();
  // The reader of a stream's acknowledgements.
  void ReadAcks(Stream& stream);
  // The next batch: the reports after sent_, up to the batch size. Call with mu_ held.
  tradegw::api::ReportBatch NextBatchLocked();
  bool AllAckedLocked() const { return acked_ == next_seq_; }

  tradegw::api::AccountChannelLocal::StubInterface& stub_;
  const ReportStreamSettings settings_;
  std::thread sender_;

  mutable std::mutex mu_;
  std::condition_variable send_cv_;           // for the sender: reports pushed, a stream's reader ended, Finish
  std::condition_variable ack_cv_;            // for the waiters: acknowledgements, the mode, the sender's end
  bool started_ = false;                      // guarded by mu_
  bool done_ = false;                         // guarded by mu_: the sender has ended
  std::deque<tradegw::api::Report> pending_;  // guarded by mu_: reports acked_ + 1 ... next_seq_
  uint64_t next_seq_ = 0;                     // guarded by mu_: the number of the last report pushed
  uint64_t acked_ = 0;                        // guarded by mu_
  uint64_t sent_ = 0;                         // guarded by mu_: the last report written on the current stream
  uint64_t acks_ = 0;                         // guarded by mu_: acknowledgements taken, for WaitAcked
  Mode mode_ = Mode::kUnknown;                // guarded by mu_
  bool answered_ = false;                     // guarded by mu_: the first stream answered
  bool broken_ = false;                       // guarded by mu_: the current stream's reader ended
  bool finishing_ = false;                    // guarded by mu_: Finish was called
  bool cancel_ = false;                       // guarded by mu_: the deadline of Finish passed
  bool dead_ = false;                         // guarded by mu_: refused or unserved: nothing more is sent
  grpc::ClientContext* context_ = nullptr;    // guarded by mu_: of the current stream
};

}  // namespace yv::kestrion
