// Test support for the REST gateway (tests and benchmarks only):
//  - RecordingGrpcServer: a loopback gRPC server whose generic service records every call (method, request
//    bytes, metadata, cancellation) and answers as configured per method (answer bytes, a status with
//    details, header and trailer metadata, or holding the call until the caller cancels it);
//  - HttpTestClient: a blocking HTTP/1.1 client over one kept-alive loopback connection;
//  - raw socket helpers for clients that misbehave on purpose.
//
// RecordingGrpcServer is thread-safe; an HttpTestClient belongs to one thread.
#ifndef YV_PLATFORM_CORE_RESTGW_GATEWAY_TESTING_H_
#define YV_PLATFORM_CORE_RESTGW_GATEWAY_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/restgw/http_types.h"
#include "platform/core/restgw/metadata_mapping.h"
#include "platform/core/util/status.h"

namespace grpc {
class Channel;
class ChannelArguments;
class Server;
}  // namespace grpc

namespace yv::gateway::testing {

struct RecordedCall {
  std::string method;   // "/trade.api.TradeService/GetCash"
  std::string request;  // the request bytes as received
  Metadata metadata;    // the client metadata, in arrival order
  bool cancelled = false;
  // The first value of a metadata key, or nullopt.
  std::optional<std::string> Value(std::string_view key) const;
};

struct CallBehaviour {
  int code = 0;  // gRPC status code of the answer
  std::string message;
  std::string details;  // binary google.rpc.Status sent with an error
  std::string answer;   // answer bytes (code 0)
  Metadata initial_metadata;
  Metadata trailing_metadata;
  // Hold the call until its caller cancels it (answered Cancelled) or ReleaseHeld() (answered as above).
  bool hold = false;
};

class RecordingGrpcServer {
 public:
  RecordingGrpcServer();
  ~RecordingGrpcServer();
  RecordingGrpcServer(const RecordingGrpcServer&) = delete;
  RecordingGrpcServer& operator=(const RecordingGrpcServer&) = delete;

  // Serves on 127.0.0.1 at a free port; returns it.
  int Start();
  void Stop();
  int port() const { return port_; }
  // A channel to the server inside the process (after Start; null before).
  std::shared_ptr<grpc::Channel> InProcessChannel(const grpc::ChannelArguments& args);

  // Behaviour of one method path; methods without one answer an empty record with code 0.
  void SetBehaviour(const std::string& method, CallBehaviour behaviour);
  void ClearBehaviours();

  std::vector<RecordedCall> Calls() const;
  void ClearCalls();
  // Waits until at least `n` calls arrived; false on time-out.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the call with this index was cancelled by its caller; false on time-out.
  bool WaitCancelled(size_t index, std::chrono::milliseconds timeout) const;
  // Answers every held call as its behaviour says.
  void ReleaseHeld();

  class Service;

 private:
  friend class Service;
  size_t Record(RecordedCall call);
  void MarkCancelled(size_t index);
  CallBehaviour BehaviourFor(const std::string& method) const;
  struct Held;
  void Hold(Held* held);
  // True when the call was still held (and is now answered Cancelled).
  bool CancelHeld(Held* held);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedCall> calls_;                 // guarded by mu_
  std::map<std::string, CallBehaviour> behaviour_;  // guarded by mu_
  std::vector<Held*> held_;                         // guarded by mu_
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

struct HttpReply {
  int status = 0;
  HeaderList headers;  // trailers of a chunked answer included, after the header fields
  std::string body;
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;
  std::string body;
  bool chunked = false;            // send the body chunked instead of with Content-Length
  bool no_content_length = false;  // send no Content-Length (and no body)
};

class HttpTestClient {
 public:
  explicit HttpTestClient(uint16_t port);
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  // Sends the request on the kept-alive connection (connecting first when needed) and reads the answer.
  // Errors: connection or protocol failures.
  Result<HttpReply> Send(const HttpCall& call);
  Result<HttpReply> Get(const std::string& target, HeaderList headers = {});

  void Disconnect();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Raw sockets: a connected loopback socket (or -1), sending everything, reading until the peer closes
// (or the time-out passes; `closed` tells which).
int ConnectLoopback(uint16_t port);
bool SendAll(int fd, std::string_view bytes);
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed);

// Inflates a gzip body; nullopt when it is not valid gzip.
std::optional<std::string> Gunzip(std::string_view data);

}  // namespace yv::gateway::testing

#endif  // YV_PLATFORM_CORE_RESTGW_GATEWAY_TESTING_H_
