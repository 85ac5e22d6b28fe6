// Checks the generated descriptor pool against the golden table in testdata/services.txt: every service of
// the system with its methods in order and their streaming kind, and every REST route (verb, path template,
// body) read from the google.api.http annotations, additional bindings included, in order.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "google/api/annotations.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// One REST binding. An empty `body` means the route takes none, both when read from an annotation
// and when loaded from the table.
struct Route {
  std::string verb, path, body;
  bool operator==(const Route&) const = default;
};

// `kind` holds one of the four words that Kind() returns, and `routes` keeps the main binding
// first, since routes are compared by position.
struct Method {
  std::string name, kind;
  std::vector<Route> routes;
};

// `role` is the second word of a service line; the value "served" selects the services that the
// second test compares with its own list.
struct Service {
  std::string name, role;
  std::vector<Method> methods;
};

// Reads the table line by line, the first word saying what the rest describes. A method belongs to
// the latest service line and a route to the latest method line, so a method line needs a service
// above it, and a route line a method. Lines with another first word, blank ones included, are
// skipped.
std::vector<Service> LoadGolden() {
  std::ifstream in(std::string(YV_SOURCE_DIR) + "/proto/testdata/services.txt");
  // EXPECT, because ASSERT cannot be used in a function that returns a value. If the file does not
  // open, the loop reads nothing and the result is empty.
  EXPECT_TRUE(in.good()) << "cannot open proto/testdata/services.txt";
  std::vector<Service> services;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "service") {
      Service s;
      fields >> s.name >> s.role;
      services.push_back(s);
    } else if (tag == "method") {
      Method m;
      fields >> m.name >> m.kind;
      services.back().methods.push_back(m);
    } else if (tag == "route") {
      Route r;
      fields >> r.verb >> r.path >> r.body;
      // The table writes "-" for no body, while an annotation without one gives an empty string;
      // clearing it makes the two equal.
      if (r.body == "-") r.body.clear();
      services.back().methods.back().routes.push_back(r);
    }
  }
  return services;
}

// The test for both directions comes first, since a bidirectional method would also pass either of
// the single tests below.
std::string Kind(const MethodDescriptor* m) {
  if (m->client_streaming() && m->server_streaming()) return "bidi";
  if (m->client_streaming()) return "client-stream";
  if (m->server_streaming()) return "server-stream";
  return "unary";
}

// Turns one annotation rule into a Route: a rule with `get: "/v1/x"` and no body becomes {"GET",
// "/v1/x", ""}. A rule with no pattern set keeps an empty verb and path.
Route FromRule(const google::api::HttpRule& rule) {
  Route r;
  r.body = rule.body();
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: r.verb = "GET", r.path = rule.get(); break;
    case google::api::HttpRule::kPut: r.verb = "PUT", r.path = rule.put(); break;
    case google::api::HttpRule::kPost: r.verb = "POST", r.path = rule.post(); break;
    case google::api::HttpRule::kDelete: r.verb = "DELETE", r.path = rule.delete_(); break;
    case google::api::HttpRule::kPatch: r.verb = "PATCH", r.path = rule.patch(); break;
    // A custom pattern carries its own verb, so that is taken as written.
    case google::api::HttpRule::kCustom: r.verb = rule.custom().kind(), r.path = rule.custom().path(); break;
    default: break;
  }
  return r;
}

// The main rule comes first, then its additional bindings in declared order; the table must list
// them the same way. A method without the annotation has no routes. Bindings nested inside an
// additional one are not read.
std::vector<Route> RoutesOf(const MethodDescriptor* m) {
  std::vector<Route> routes;
  if (!m->options().HasExtension(google::api::http)) return routes;
  const auto& rule = m->options().GetExtension(google::api::http);
  routes.push_back(FromRule(rule));
  for (const auto& extra : rule.additional_bindings()) routes.push_back(FromRule(extra));
  return routes;
}

TEST(SchemaTest, EveryServiceMethodAndRouteMatchesTheGoldenTable) {
  const auto golden = LoadGolden();
  // With an empty table the loop below would check nothing and the test would pass.
  ASSERT_FALSE(golden.empty());
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& want : golden) {
    SCOPED_TRACE(want.name);
    const ServiceDescriptor* svc = pool->FindServiceByName(want.name);
    ASSERT_NE(svc, nullptr);
    // This must stop the test on a mismatch, because the loop uses the same index for
    // `want.methods`.
    ASSERT_EQ(svc->method_count(), static_cast<int>(want.methods.size()));
    for (int i = 0; i < svc->method_count(); ++i) {
      const MethodDescriptor* m = svc->method(i);
      const Method& w = want.methods[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(m->name(), w.name);
      EXPECT_EQ(Kind(m), w.kind);
      auto routes = RoutesOf(m);
      // Equal sizes are needed before both lists are indexed by `j`.
      ASSERT_EQ(routes.size(), w.routes.size());
      for (size_t j = 0; j < routes.size(); ++j) {
        EXPECT_EQ(routes[j].verb, w.routes[j].verb);
        EXPECT_EQ(routes[j].path, w.routes[j].path);
        EXPECT_EQ(routes[j].body, w.routes[j].body);
      }
    }
  }
}

// The terminal server serves exactly these 16 services, registered in this order.
TEST(SchemaTest, TheSixteenServedServicesExistAndAreServed) {
  const std::vector<std::string> served = {
      "tradegw.api.TradegwService",      "tradegw.api.AccountChannelLocal",
      "trade.api.TradeService",          "trade.api.AccountChannelService",
      "trade.api.AlgoService",           "term.api.TermService",
      "term.api.TagService",             "term.api.GroupService",
      "discovery.api.DiscoveryService",  "strategy.api.StrategyService",
      "risk.api.RiskService",            "performance.api.PerformanceIntradayService",
      "rtconf.api.RuntimeConfigService", "backtest.api.BacktestService",
      "backtest.api.BacktestBatchService", "backtest.api.BacktestStreamService",
  };
  // Both lists are sorted before they are compared, so the table may name the services in any
  // order. Duplicates stay in, so a service marked served twice would fail.
  std::vector<std::string> golden_served;
  for (const auto& s : LoadGolden()) {
    if (s.role == "served") golden_served.push_back(s.name);
  }
  std::sort(golden_served.begin(), golden_served.end());
  auto sorted = served;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, golden_served);
  for (const auto& name : served) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindServiceByName(name), nullptr) << name;
  }
}

// Every path variable of every route names a field of the request (dotted paths through nested records).
TEST(SchemaTest, EveryPathVariableNamesARequestField) {
  for (const auto& want : LoadGolden()) {
    const auto* svc = DescriptorPool::generated_pool()->FindServiceByName(want.name);
    ASSERT_NE(svc, nullptr);
    for (int i = 0; i < svc->method_count(); ++i) {
      for (const auto& route : RoutesOf(svc->method(i))) {
        size_t pos = 0;
        while ((pos = route.path.find('{', pos)) != std::string::npos) {
          size_t end = route.path.find_first_of("=}", pos);
          std::string var = route.path.substr(pos + 1, end - pos - 1);
          // Each variable is looked up from the request type again, whatever the one before it
          // descended into.
          const auto* msg = svc->method(i)->input_type();
          std::istringstream parts(var);
          std::string part;
          const google::protobuf::FieldDescriptor* field = nullptr;
          while (std::getline(parts, part, '.')) {
            ASSERT_NE(msg, nullptr) << route.path;
            field = msg->FindFieldByName(part);
            ASSERT_NE(field, nullptr) << route.path << " " << var;
            // Null for a field that is not a message. That is fine for the last part of the path,
            // but a further part then fails the check at the top of the loop.
            msg = field->message_type();
          }
          pos = end;
        }
      }
    }
  }
}

}  // namespace
