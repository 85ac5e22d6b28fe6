/*
 * Exercises ReportStream end to end against an in-process gRPC server on the loopback address. A
 * test picks how the server behaves, connects the fixture's stream to it, pushes orders whose ids
 * act as markers, and compares what the server recorded with what was pushed. The server's records
 * and the fixture's failure list are filled outside the test's own thread, so each side guards
 * them with its own mutex and hands out copies.
 */
#include "tradegw-direct/tgw-ctp/src/report_stream.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yv::kestrion {
namespace {

using namespace std::chrono_literals;
using tradegw::api::Report;
using tradegw::api::ReportAck;
using tradegw::api::ReportBatch;

// A server of the report stream that takes each report once by its number, as the terminal server does, and
// can break its streams, stay silent, refuse or not serve the method.
class StreamServer final : public tradegw::api::AccountChannelLocal::Service {
 public:
  // kUnserved and kRefuses return before the stream is counted or read. kSilent records reports
  // just as kTakes does, but writes no acknowledgement.
  enum class Kind { kTakes, kUnserved, kRefuses, kSilent };

  explicit StreamServer(Kind kind, int break_every = 0) : kind_(kind), break_every_(break_every) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which is stored in port_ when the server starts,
    // so address() is meaningful only after construction.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Shutdown runs in the destructor's body, while the mutex and the vectors that PushReports uses
  // still exist. Calls still open after one second are cancelled.
  ~StreamServer() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  grpc::Status PushReports(grpc::ServerContext*, grpc::ServerReaderWriter<ReportAck, ReportBatch>* stream) override {
    if (kind_ == Kind::kUnserved) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    if (kind_ == Kind::kRefuses) return grpc::Status(grpc::StatusCode::UNKNOWN, "account not existed");
    ++streams_;
    ReportBatch batch;
    while (stream->Read(&batch)) {
      ReportAck ack;
      {
        std::lock_guard<std::mutex> lock(mu_);
        accounts_.push_back(batch.account_id());
        uint64_t seq = batch.first_seq();
        for (const Report& r : batch.reports()) {
          // Reports sent again after a break are recognised by number, and taken_seq_ outlives the
          // single stream. With taken_seq_ at 7, a batch of three starting at 6 has 6 and 7
          // skipped and 8 taken.
          if (seq > taken_seq_) {
            taken_.push_back(r.order().cl_ord_id());
            taken_seq_ = seq;
          }
          ++seq;
        }
        // A break after the reports were taken and before their acknowledgement: the client sends them again.
        if (break_every_ != 0 && ++batches_ % break_every_ == 0) {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "break");
        }
        // The acknowledgement is cumulative and also answers an empty batch: with nothing taken
        // yet it carries 0, which still tells the client that the stream is served.
        ack.set_taken_seq(taken_seq_);
      }
      if (kind_ == Kind::kSilent) continue;
      if (!stream->Write(ack)) break;
    }
    return grpc::Status::OK;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> taken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_;
  }
  std::vector<std::string> accounts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accounts_;
  }
  int streams() const { return streams_; }

 private:
  const Kind kind_;
  const int break_every_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> streams_{0};
  mutable std::mutex mu_;
  std::vector<std::string> taken_;     // guarded by mu_
  std::vector<std::string> accounts_;  // guarded by mu_: of each batch
  uint64_t taken_seq_ = 0;             // guarded by mu_
  // Counts batches across streams, and only when break_every_ is set: with 3, batches 3, 6 and 9
  // each end the stream they came on.
  int batches_ = 0;                    // guarded by mu_
};

Report Order(const std::string& cl_ord_id) {
  Report r;
  r.mutable_order()->set_cl_ord_id(cl_ord_id);
  return r;
}

class ReportStreamTest : public ::testing::Test {
 protected:
  void Connect(const StreamServer& server) {
    stub_ = tradegw::api::AccountChannelLocal::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
    ReportStreamSettings settings;
    settings.account_id = "acc";
    settings.prepare = [](grpc::ClientContext& ctx) { ctx.AddMetadata("authorization", "bearer t"); };
    // Returning true marks the status as a refusal, after which the stream is not opened again; a
    // "break" returns false and leads to a new stream.
    settings.on_failure = [this](const grpc::Status& status) {
      std::lock_guard<std::mutex> lock(mu_);
      failures_.push_back(status.error_message());
      return status.error_message() == "account not existed";
    };
    settings.reopen_pause = 5ms;
    settings.reopen_pause_max = 50ms;
    settings.batch_bytes = 512;  // a few reports a batch
    stream_ = std::make_unique<ReportStream>(*stub_, std::move(settings));
    stream_->Start();
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }

  // Declared before stream_, which holds a reference to the stub and so has to be destroyed first.
  std::unique_ptr<tradegw::api::AccountChannelLocal::Stub> stub_;
  std::unique_ptr<ReportStream> stream_;
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// Reports pushed from four threads reach the server each once, in the order they were numbered, though its
// streams break after every third batch (with its reports taken, before the acknowledgement).
TEST_F(ReportStreamTest, ReportsArriveOnceInOrderAcrossBrokenStreams) {
  StreamServer server(StreamServer::Kind::kTakes, 3);
  Connect(server);
  // Waiting before the first push shows that the opening batch alone, with no report in it,
  // settles the mode.
  EXPECT_EQ(stream_->WaitMode(10s), ReportStream::Mode::kStream);
  constexpr int kThreads = 4, kReports = 300;
  std::mutex order_mu;
  std::vector<std::string> pushed;  // in the order of their numbers
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Push and push_back share one lock, so a report's number always matches its place in
        // `pushed`. Without it two threads could number their reports in one order and record them
        // in the other.
        std::lock_guard<std::mutex> lock(order_mu);
        ASSERT_EQ(stream_->Push(Order(id)), pushed.size() + 1);
        pushed.push_back(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  const ReportStream::Acked last = stream_->WaitAcked(pushed.size(), 30s);
  EXPECT_TRUE(last.acked);
  stream_->Finish(std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(server.taken(), pushed);
  EXPECT_EQ(stream_->acked(), pushed.size());
  // More than two streams means that at least two breaks were survived.
  EXPECT_GT(server.streams(), 2) << "the breaks opened new streams";
  EXPECT_FALSE(failures().empty());
  for (const std::string& f : failures()) EXPECT_EQ(f, "break");
  // The account of each batch was recorded, so this covers the later batches of a stream as well
  // as its first.
  for (const std::string& a : server.accounts()) EXPECT_EQ(a, "acc");
}

// Finish sends what is queued before it ends the stream.
TEST_F(ReportStreamTest, FinishSendsWhatIsQueued) {
  StreamServer server(StreamServer::Kind::kTakes);
  Connect(server);
  // There is no WaitMode here, so reports may be queued before the stream is open; Finish has to
  // deliver those too.
  for (int i = 0; i < 100; ++i) stream_->Push(Order("q" + std::to_string(i)));
  stream_->Finish(std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(server.taken().size(), 100u);
  EXPECT_EQ(stream_->Push(Order("late")), 0u) << "nothing is taken once finished";
  EXPECT_TRUE(failures().empty());
}

// A server that never acknowledges holds the stop only until its deadline.
TEST_F(ReportStreamTest, FinishEndsAtItsDeadline) {
  StreamServer server(StreamServer::Kind::kSilent);
  Connect(server);
  stream_->Push(Order("unanswered"));
  // The server has the report or is about to get it, but only an acknowledgement counts, so the
  // wait runs out.
  EXPECT_FALSE(stream_->WaitAcked(1, 200ms).acked);
  const auto t0 = std::chrono::steady_clock::now();
  stream_->Finish(t0 + 300ms);
  // The bound is far above the 300 ms deadline so that a slow machine does not fail the test; it
  // only catches a Finish that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(stream_->acked(), 0u);
}

// UNIMPLEMENTED before any acknowledgement settles the mode as kUnary. The report queued earlier
// is not delivered by the stream, and later pushes return 0, so the caller has to send through the
// unary methods.
TEST_F(ReportStreamTest, AServerWithoutTheStreamLeavesTheUnaryCalls) {
  StreamServer server(StreamServer::Kind::kUnserved);
  Connect(server);
  stream_->Push(Order("first"));
  EXPECT_EQ(stream_->WaitMode(10s), ReportStream::Mode::kUnary);
  EXPECT_EQ(stream_->Push(Order("second")), 0u);
  EXPECT_TRUE(failures().empty()) << "not a failure";
}

// A refusal comes from a server that does know the method, so the mode is kStream and not kUnary,
// although no report is ever acknowledged.
TEST_F(ReportStreamTest, ARefusalEndsTheStreamForGood) {
  StreamServer server(StreamServer::Kind::kRefuses);
  Connect(server);
  stream_->Push(Order("refused"));
  EXPECT_EQ(stream_->WaitMode(10s), ReportStream::Mode::kStream);
  EXPECT_FALSE(stream_->WaitAcked(1, 10s).acked);
  // Exactly one entry: the refused stream was not opened a second time.
  EXPECT_EQ(failures(), std::vector<std::string>{"account not existed"});
  EXPECT_EQ(stream_->Push(Order("after")), 0u);
}

}  // namespace
}  // namespace yv::kestrion
