// Builds the gRPC request record of one REST request from its route: the JSON body (by the route's body
// rule and the service's empty-body policy), then the path variables (replacing what the body gave), then,
// for routes whose body is not "*" and request types that have fields, the query string (and, for a form POST
// that fell back onto the route, the form body where the profile says so), never setting a path-bound field.
//
// Every failure is a request error with gRPC code InvalidArgument: the JSON decoder's text, "EOF" for a
// refused empty body, "missing parameter %s", "type mismatch, parameter: %s, error: %v", the query
// parser's and the population's texts.
//
// Pure function over its arguments; thread-safe.
#ifndef YV_PLATFORM_CORE_RESTGW_REQUEST_BUILDER_H_
#define YV_PLATFORM_CORE_RESTGW_REQUEST_BUILDER_H_

#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

#include "platform/core/restgw/http_types.h"
#include "platform/core/restgw/path_template.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/util/status.h"

namespace yv::gateway {

struct RequestParts {
  std::string_view body;
  std::string_view raw_query;  // after "?", undecoded
  // A form POST served by a route of another method: its body is form data, not JSON.
  bool form_fallback = false;
};

// `prototype` is an empty record of the route's request type. Errors: InvalidArgument with the texts above.
Result<std::unique_ptr<google::protobuf::Message>> BuildRequestRecord(const Route& route,
                                                                      const PathTemplate::Captures& captures,
                                                                      const RequestParts& parts,
                                                                      const google::protobuf::Message& prototype,
                                                                      const NoteSink& note);

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_REQUEST_BUILDER_H_
