// The last stage of the gateway's handler chain: matches a request against the route table, builds the
// request record, forwards it over the service's channel and writes the answer or the error.
//
//  - a request target that is not a path: 400 "Bad Request" (plain text);
//  - no route for the path: 404 "Not Found"; routes of other methods only: 405 "Method Not Allowed" with
//    "Allow"; a POST with content type "application/x-www-form-urlencoded" is served as the method named by
//    "X-HTTP-Method-Override", or falls back onto a route of another method;
//  - the credential check, when one is set, before anything of the request is read (path variables, query,
//    body): a refusal is answered as the gRPC endpoint would answer the call (401 with its text);
//  - request errors and failed calls: the JSON error answer with the status of the gRPC code;
//  - success: 200, the answer in the REST JSON form, the call's header and trailer metadata.
//
// Built before serving (AddService and OpenMissingChannels not thread-safe); Handle is thread-safe.
#ifndef YV_PLATFORM_CORE_RESTGW_REST_ROUTER_H_
#define YV_PLATFORM_CORE_RESTGW_REST_ROUTER_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/dynamic_message.h>

#include "platform/core/restgw/grpc_forwarder.h"
#include "platform/core/restgw/http_types.h"
#include "platform/core/restgw/metadata_mapping.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::gateway {

// The path and the raw query of a request target (origin form "/p?q" or absolute form "http://h/p?q").
struct TargetParts {
  std::string path;   // undecoded
  std::string query;  // undecoded, without "?"
};
std::optional<TargetParts> SplitTarget(std::string_view target);

// The token checks of the gRPC endpoint for a request's call metadata (lower-case keys, as the request maps
// to them), run before the gateway reads the request. `done` gets 0 and an empty text when the caller
// passes, else the gRPC code and text of the refusal; it may run before the check returns or on another
// thread, and runs exactly once.
using CredentialCheck =
    std::function<void(const Metadata& metadata, std::function<void(int code, std::string message)> done)>;

class RestRouter {
 public:
  // `check` may be empty: requests are then read and forwarded at once (the endpoint checks them anyway).
  RestRouter(ForwardSettings forwarding, Logger log, CredentialCheck check = nullptr);
  // Waits for the credential checks in flight.
  ~RestRouter();
  RestRouter(const RestRouter&) = delete;
  RestRouter& operator=(const RestRouter&) = delete;

  // Adds the routes of the service of this full name and opens its channel. Errors: the service is not in
  // the descriptor pool, or its rules are unusable (nothing of it is then added).
  Status AddService(std::string_view full_name, const ServiceProfile& profile);

  // Opens the channels the channel factory could not give at AddService. Error (naming the first such
  // service): some are still missing.
  Status OpenMissingChannels();

  const RouteTable& table() const { return table_; }
  const std::vector<std::string>& services() const { return services_; }

  void Handle(const RequestPtr& request, const ScopePtr& scope, Responder respond);

 private:
  const google::protobuf::Message* Prototype(const google::protobuf::Descriptor* type);
  void Answer(const Route& route, CallOutcome outcome, const Responder& respond);
  // Builds the request record and forwards the call (after the credential check).
  void Forward(const RequestPtr& request, const ScopePtr& scope, const Responder& respond, const Route& route,
               const PathTemplate::Captures& captures, const OutgoingCall& call, const std::string& query,
               bool form_post);

  Logger log_;
  NoteSink notes_;  // the binder's notes, at info level on log_
  GrpcForwarder forwarder_;
  RouteTable table_;
  std::vector<std::string> services_;
  std::vector<size_t> channels_;  // channel of each service, by registration index
  google::protobuf::DynamicMessageFactory dynamic_factory_;
  CredentialCheck check_;
  std::mutex checks_mu_;
  std::condition_variable checks_cv_;
  size_t checks_in_flight_ = 0;  // guarded by checks_mu_
};

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_REST_ROUTER_H_
