/*
 * Turns the HTTP annotations of a service's methods into Route records and looks requests up among
 * them. AddService has BuildRoute make one record per rule, with ViewOf supplying its HTTP method
 * and path, and moves the records into lists_ only once all of them have been built. Find walks
 * those lists in order and hands out pointers to the stored routes, so the table must outlive each
 * Match. Registration has to end before lookups start, because lists_ is shared without a lock.
 */
#include "platform/core/restgw/route_table.h"

#include "google/api/annotations.pb.h"

namespace yv::gateway {

ServiceProfile TradeProfile() {
  ServiceProfile profile;
  profile.form_body_fills_query = true;
  return profile;
}

ServiceProfile TerminalProfile() {
  ServiceProfile profile;
  profile.trailing_colon_literal = true;
  return profile;
}

ServiceProfile LenientProfile() {
  ServiceProfile profile;
  profile.query = QueryParsing::kLenient;
  return profile;
}

ServiceProfile RefuseEmptyProfile() {
  ServiceProfile profile;
  profile.empty_body = EmptyBody::kRefuse;
  return profile;
}

ServiceProfile DiscoveryProfile() {
  ServiceProfile profile;
  profile.query = QueryParsing::kLenient;
  profile.trailing_colon_literal = true;
  return profile;
}
namespace {

using google::protobuf::FieldDescriptor;

struct RuleView {
  std::string method;
  std::string path;
};

// A rule with no pattern set gives two empty strings, which BuildRoute refuses; a custom rule with
// an empty kind or path ends the same way.
RuleView ViewOf(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      return {"GET", rule.get()};
    case google::api::HttpRule::kPut:
      return {"PUT", rule.put()};
    case google::api::HttpRule::kPost:
      return {"POST", rule.post()};
    case google::api::HttpRule::kDelete:
      return {"DELETE", rule.delete_()};
    case google::api::HttpRule::kPatch:
      return {"PATCH", rule.patch()};
    case google::api::HttpRule::kCustom:
      return {rule.custom().kind(), rule.custom().path()};
    case google::api::HttpRule::PATTERN_NOT_SET:
      break;
  }
  return {};
}

Status RouteError(const google::protobuf::MethodDescriptor* method, const std::string& what) {
  return Status::InvalidArgument("REST rule of " + method->full_name() + ": " + what);
}

// Resolves every field name against the message descriptors here, so a bad rule fails at
// registration and not on a request. For example, a POST rule "/v1/accounts/{account_id}" with
// body "order" gives one path_fields entry (account_id), body_field {order} and a query_filter of
// account_id, then order.
Result<Route> BuildRoute(const google::protobuf::MethodDescriptor* method, const google::api::HttpRule& rule,
                         int binding, size_t index, const ServiceProfile& profile) {
  RuleView view = ViewOf(rule);
  if (view.method.empty() || view.path.empty()) return RouteError(method, "no method or path");
  Result<PathTemplate> path = PathTemplate::Parse(view.path);
  if (!path.ok()) return RouteError(method, path.status().message());
  Route route;
  route.http_method = view.method;
  route.path = std::move(path).value();
  route.method = method;
  route.grpc_path = "/" + method->service()->full_name() + "/" + method->name();
  route.binding = binding;
  route.service = index;
  route.profile = profile;
  const google::protobuf::Descriptor* input = method->input_type();
  for (const PathTemplate::Variable& v : route.path.variables()) {
    Result<FieldPath> field = ResolveFieldPath(input, v.field_path);
    if (!field.ok()) return RouteError(method, field.status().message());
    const FieldDescriptor* last = field->back();
    // A path variable carries one piece of text, so the last field of its path must be a singular
    // scalar or enum.
    if (last->is_repeated() || last->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      return RouteError(method, "path variable " + v.field_path + " must name a single value");
    }
    // The copy for the filter has to come before the next line, which moves the field path away.
    route.query_filter.push_back(*field);
    route.path_fields.emplace_back(v.field_path, std::move(field).value());
  }
  if (rule.body() == "*") {
    route.body_all = true;
  } else if (!rule.body().empty()) {
    // Only top-level fields are found by this lookup: a dotted name such as "order.id" matches no
    // field and is an error.
    const FieldDescriptor* f = input->FindFieldByName(rule.body());
    if (f == nullptr) return RouteError(method, "body field " + rule.body() + " is not a field of the request");
    route.body_field = {f};
    route.query_filter.push_back(route.body_field);
  }
  if (!rule.response_body().empty()) {
    const FieldDescriptor* f = method->output_type()->FindFieldByName(rule.response_body());
    if (f == nullptr) return RouteError(method, "response body field " + rule.response_body() + " is not a field");
    route.response_body = {f};
  }
  return route;
}

}  // namespace

Status RouteTable::AddService(const google::protobuf::ServiceDescriptor* service, size_t index,
                              const ServiceProfile& profile) {
  if (service == nullptr) return Status::InvalidArgument("unknown service");
  // Routes gather here first, so an error in a later method returns with lists_ untouched.
  std::vector<Route> routes;
  for (int m = 0; m < service->method_count(); ++m) {
    const google::protobuf::MethodDescriptor* method = service->method(m);
    // A method without the annotation gets no route and is no error, whereas a streaming method
    // that has one refuses the whole service.
    if (!method->options().HasExtension(google::api::http)) continue;
    const google::api::HttpRule& rule = method->options().GetExtension(google::api::http);
    if (method->client_streaming() || method->server_streaming()) {
      return RouteError(method, "streaming methods have no REST route here");
    }
    Result<Route> main = BuildRoute(method, rule, 0, index, profile);
    if (!main.ok()) return main.status();
    routes.push_back(std::move(main).value());
    for (int b = 0; b < rule.additional_bindings_size(); ++b) {
      // Binding 0 is the main rule, so the additional binding at position 0 becomes binding 1.
      Result<Route> extra = BuildRoute(method, rule.additional_bindings(b), b + 1, index, profile);
      if (!extra.ok()) return extra.status();
      routes.push_back(std::move(extra).value());
    }
  }
  for (Route& route : routes) {
    // The list is looked up afresh for each route, since adding a method to lists_ may reallocate
    // it and invalidate an earlier pointer.
    MethodList* list = nullptr;
    for (MethodList& l : lists_) {
      if (l.method == route.http_method) list = &l;
    }
    if (list == nullptr) {
      lists_.push_back(MethodList{route.http_method, {}});
      list = &lists_.back();
    }
    // Each route has its own heap allocation, so pointers given out by Find and AllRoutes stay
    // valid when the vectors grow.
    list->routes.push_back(std::make_unique<Route>(std::move(route)));
  }
  return Status::Ok();
}

// Works in two passes, so a route of the requested method wins over one of another method even if
// that was registered earlier. With GET and PUT routes on a path, in that order, a POST is
// answered with allowed {GET, PUT}, or served by the GET route when form_fallback is set.
RouteTable::Match RouteTable::Find(std::string_view method, const std::vector<std::string>& segments,
                                   bool form_fallback) const {
  Match match;
  for (const MethodList& list : lists_) {
    if (list.method != method) continue;
    for (const auto& route : list.routes) {
      if (auto captures = route->path.Match(segments, route->profile.trailing_colon_literal)) {
        match.outcome = Outcome::kMatched;
        match.route = route.get();
        match.captures = std::move(*captures);
        return match;
      }
    }
  }
  for (const MethodList& list : lists_) {
    if (list.method == method) continue;
    for (const auto& route : list.routes) {
      auto captures = route->path.Match(segments, route->profile.trailing_colon_literal);
      if (!captures) continue;
      if (form_fallback) {
        match.outcome = Outcome::kMatched;
        match.route = route.get();
        match.captures = std::move(*captures);
        match.fallback = true;
        return match;
      }
      match.outcome = Outcome::kMethodNotAllowed;
      match.allowed.push_back(list.method);
      // One matching route is enough to allow a method; going on could list the same method twice.
      break;
    }
  }
  return match;
}

std::vector<const Route*> RouteTable::AllRoutes() const {
  std::vector<const Route*> all;
  for (const MethodList& list : lists_) {
    for (const auto& route : list.routes) all.push_back(route.get());
  }
  return all;
}

}  // namespace yv::gateway
