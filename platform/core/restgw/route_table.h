// The REST routes of the gateway, read from the `google.api.http` rules of the services in the descriptor
// pool, and the matching of a request's method and path against them.
//
// Routes are kept in one ordered list per HTTP method: a service's routes are appended in the order of its
// methods and, per method, its main rule before its additional bindings, so that the service registered
// first serves a path that several routes match. Services differ only in their ServiceProfile.
//
// Filled before serving (AddService is not thread-safe); Find is thread-safe afterwards.
#ifndef YV_PLATFORM_CORE_RESTGW_ROUTE_TABLE_H_
#define YV_PLATFORM_CORE_RESTGW_ROUTE_TABLE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "platform/core/restgw/path_template.h"
#include "platform/core/restgw/query_binder.h"
#include "platform/core/util/status.h"

namespace yv::gateway {

// What a body rule makes of a request that carries no JSON value at all (empty or white space only).
enum class EmptyBody {
  kEmptyRequest,  // the call goes ahead with the record as path (and query) leave it
  kRefuse,        // InvalidArgument "EOF"
};

// The per-service differences of the REST binding.
struct ServiceProfile {
  EmptyBody empty_body = EmptyBody::kEmptyRequest;
  QueryParsing query = QueryParsing::kStrict;
  // When a form POST falls back to a route of another method, its form fields join the query parameters
  // (after them under each name); otherwise such a body is not read.
  bool form_body_fills_query = false;
  // A last path segment that ends in a lone ":" also matches a final literal ("status:" as "status").
  bool trailing_colon_literal = false;
};

// The profiles the terminal server's services use (its service manifest names one per service):
//  - TradeProfile: a form POST that falls back onto a route of another method fills the query;
//  - TerminalProfile: a last segment "status:" is served as "status";
//  - LenientProfile: lenient query parsing ("&" or ";", undecodable pairs skipped);
//  - RefuseEmptyProfile: an empty body is refused with "EOF";
//  - DiscoveryProfile: lenient query and the "status:" rule.
// A default ServiceProfile{} accepts an empty body and parses the query strictly.
ServiceProfile TradeProfile();
ServiceProfile TerminalProfile();
ServiceProfile LenientProfile();
ServiceProfile RefuseEmptyProfile();
ServiceProfile DiscoveryProfile();

// A service to register on the gateway with its profile.
struct RestService {
  std::string_view name;
  ServiceProfile profile;
};

struct Route {
  std::string http_method;  // "GET", "POST", ... (a custom rule's kind as written)
  PathTemplate path;
  const google::protobuf::MethodDescriptor* method = nullptr;
  std::string grpc_path;  // "/trade.api.TradeService/GetCash"
  int binding = 0;        // 0: the main rule; 1, 2, ...: its additional bindings in order
  // The body rule: none (empty `body_field` and !body_all), "*" (body_all) or one top-level field.
  bool body_all = false;
  FieldPath body_field;
  // The answer's field written as the body (empty: the whole answer).
  FieldPath response_body;
  // The template's variables (as written, e.g. "account.account_id") with their fields.
  std::vector<std::pair<std::string, FieldPath>> path_fields;
  // Fields the query string may not set: the path-bound fields and the body field.
  std::vector<FieldPath> query_filter;
  size_t service = 0;  // index of the registration that added the route
  ServiceProfile profile;
};

class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Appends the routes of `service` with the given registration index. Errors (InvalidArgument; then
  // nothing of the service is added): a path template that does not parse, a variable or body field that
  // names no field, a variable bound to a list, map or record, a rule on a streaming method.
  Status AddService(const google::protobuf::ServiceDescriptor* service, size_t index, const ServiceProfile& profile);

  enum class Outcome { kMatched, kNotFound, kMethodNotAllowed };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Route* route = nullptr;
    PathTemplate::Captures captures;
    // kMethodNotAllowed: the methods whose routes match the path, in list order.
    std::vector<std::string> allowed;
    // kMatched through the form fallback: a route of another method serves the request.
    bool fallback = false;
  };

  // The first route of `method` that matches. Otherwise, when a route of another method matches: with
  // `form_fallback` that route serves (fallback), else kMethodNotAllowed; else kNotFound.
  Match Find(std::string_view method, const std::vector<std::string>& segments, bool form_fallback) const;

  // Every route, per method in list order, the methods in the order they first appeared.
  std::vector<const Route*> AllRoutes() const;

 private:
  struct MethodList {
    std::string method;
    std::vector<std::unique_ptr<Route>> routes;
  };
  std::vector<MethodList> lists_;
};

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_ROUTE_TABLE_H_
