/*
 * Checks the REST route table, built from the generated service descriptors, against a golden text
 * file and against hand-picked requests. The two larger tests fill a fresh table from
 * SystemRestServices, so the order of that list decides the order of the routes. One compares the
 * full list of routes per HTTP method; the other looks up path segments and checks the outcome,
 * the gRPC path and the allowed methods. The last test covers a service without rules and a null
 * descriptor.
 */
#include "platform/core/restgw/route_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <google/protobuf/descriptor.h>

#include "app/serv/service_manifest.h"

namespace yv::gateway {
namespace {

// Finds only services whose generated code is linked into the test; an unknown name gives nullptr,
// which AddService refuses.
const google::protobuf::ServiceDescriptor* Service(std::string_view name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(name));
}

void FillSystemTable(RouteTable& table) {
  size_t index = 0;
  for (const RestService& s : SystemRestServices()) {
    // The index is the service's position in the manifest. A refused service is reported by name
    // and the loop goes on, so one run shows all that fail.
    Status st = table.AddService(Service(s.name), index++, s.profile);
    EXPECT_TRUE(st.ok()) << s.name << ": " << st.message();
  }
}

// The golden list: per HTTP method, "METHOD PATH BODY -> /pkg.Service/Method" in registration order.
std::map<std::string, std::vector<std::string>> GoldenRoutes() {
  std::ifstream in(std::string(YV_SOURCE_DIR) + "/proto/testdata/services.txt");
  EXPECT_TRUE(in.good());
  std::map<std::string, std::vector<std::string>> by_service;
  std::string line, service, method;
  // The file is read as a running state: a route line belongs to the last service and method lines
  // before it. After "service a.S" and "method M", the line "route GET /x -" becomes "GET /x - ->
  // /a.S/M". Lines of other kinds are skipped.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "service") {
      words >> service;
    } else if (kind == "method") {
      words >> method;
    } else if (kind == "route") {
      std::string verb, path, body;
      words >> verb >> path >> body;
      by_service[service].push_back(verb + " " + path + " " + body + " -> /" + service + "/" + method);
    }
  }
  // Regrouped in the manifest's order, not the file's, because that is the order in which
  // FillSystemTable registers the services.
  std::map<std::string, std::vector<std::string>> by_method;
  for (const RestService& s : SystemRestServices()) {
    for (const std::string& r : by_service[std::string(s.name)]) by_method[r.substr(0, r.find(' '))].push_back(r);
  }
  return by_method;
}

TEST(RouteTableTest, EveryRouteOfTheAnnotationsInRegistrationOrder) {
  RouteTable table;
  FillSystemTable(table);
  std::map<std::string, std::vector<std::string>> got;
  for (const Route* r : table.AllRoutes()) {
    // The text must match GoldenRoutes character for character. Grouping by verb means that order
    // is compared within one HTTP method only.
    got[r->http_method].push_back(r->http_method + " " + r->path.text() + " " + (r->body_all ? "*" : "-") + " -> " +
                                  r->grpc_path);
  }
  EXPECT_EQ(got, GoldenRoutes());
  // Both sides of the comparison above come from the same manifest, so a service dropped from it
  // would vanish from both unnoticed. The fixed total catches that.
  size_t total = 0;
  for (const auto& [m, list] : got) total += list.size();
  // 24 trade, 9 trade gateway, 19 terminal/tag/group, 15 strategy, 16 risk, 1 performance, 6 rtconf,
  // 10 backtest, 1 batch, 4 stream, 6 discovery.
  EXPECT_EQ(total, 111u);
}

TEST(RouteTableTest, FirstMatchNotFoundAndMethodNotAllowed) {
  RouteTable table;
  FillSystemTable(table);
  // The gRPC path is compared only for kMatched and the allowed methods only for
  // kMethodNotAllowed; elsewhere they are left empty.
  struct Case {
    const char* method;
    std::vector<std::string> segments;
    RouteTable::Outcome outcome;
    const char* grpc_path;
    std::vector<std::string> allowed;
  } cases[] = {
      {"GET",
       {"v3", "account-trade", "cash", "A"},
       RouteTable::Outcome::kMatched,
       "/trade.api.TradeService/GetCash",
       {}},
      {"GET", {"v3", "account-trade", "orders"}, RouteTable::Outcome::kMethodNotAllowed, "", {"POST"}},
      {"POST", {"v3", "account-trade", "statuses"}, RouteTable::Outcome::kMethodNotAllowed, "", {"GET"}},
      {"GET", {"v3", "account-trade", "statuses", "x"}, RouteTable::Outcome::kNotFound, "", {}},
      // Earlier routes win: the notice route of account "logs", the logs route of account "enabled".
      {"GET",
       {"v3", "risk", "config", "notice", "logs"},
       RouteTable::Outcome::kMatched,
       "/risk.api.RiskService/GetNoticeConfig",
       {}},
      {"GET",
       {"v3", "risk", "config", "enabled", "logs"},
       RouteTable::Outcome::kMatched,
       "/risk.api.RiskService/GetConfigLogs",
       {}},
      {"GET", {"v3", "risk", "config", "enabled", "A"}, RouteTable::Outcome::kMethodNotAllowed, "", {"PUT"}},
      {"GET", {"v3", "strategies", "S1"}, RouteTable::Outcome::kMethodNotAllowed, "", {"PUT"}},
      {"DELETE", {"v3", "strategies", "S1"}, RouteTable::Outcome::kMethodNotAllowed, "", {"PUT"}},
      {"GET",
       {"v3", "account-connections", "A", "credential"},
       RouteTable::Outcome::kMatched,
       "/tradegw.api.TradegwService/GetAccountCredential",
       {}},
      {"PUT",
       {"v3", "account-connections", "A", "credential"},
       RouteTable::Outcome::kMethodNotAllowed,
       "",
       {"PATCH", "DELETE", "GET"}},
      {"GET", {"v3", "term-serv", "status:"}, RouteTable::Outcome::kMatched, "/term.api.TermService/GetStatus", {}},
      {"GET", {"v3", "term-serv", "status:x"}, RouteTable::Outcome::kNotFound, "", {}},
      {"GET", {"v3", "strategy-statuses:"}, RouteTable::Outcome::kNotFound, "", {}},
      {"GET",
       {"v1", "discovery", "services"},
       RouteTable::Outcome::kMatched,
       "/discovery.api.DiscoveryService/GetServices",
       {}},
      {"HEAD", {"v3", "term-serv", "status"}, RouteTable::Outcome::kMethodNotAllowed, "", {"GET"}},
  };
  for (const Case& c : cases) {
    RouteTable::Match m = table.Find(c.method, c.segments, false);
    std::string path;
    for (const auto& s : c.segments) path += "/" + s;
    // Fatal, because the route is dereferenced below and that needs the matched outcome.
    ASSERT_EQ(m.outcome, c.outcome) << c.method << " " << path;
    if (c.outcome == RouteTable::Outcome::kMatched) {
      EXPECT_EQ(m.route->grpc_path, c.grpc_path) << path;
    }
    if (c.outcome == RouteTable::Outcome::kMethodNotAllowed) {
      // Both lists are sorted first, so a case states which methods are allowed but not in which
      // order.
      std::vector<std::string> allowed = m.allowed;
      std::vector<std::string> want = c.allowed;
      std::sort(allowed.begin(), allowed.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(allowed, want) << path;
    }
  }
  // A form POST falls back onto a route of another method.
  RouteTable::Match fallback = table.Find("POST", {"v3", "account-trade", "cash", "A"}, true);
  // The table above matches the same segments for GET directly; here the last argument lets a POST
  // reach that route, and the flag tells the two apart.
  ASSERT_EQ(fallback.outcome, RouteTable::Outcome::kMatched);
  EXPECT_TRUE(fallback.fallback);
  EXPECT_EQ(fallback.route->grpc_path, "/trade.api.TradeService/GetCash");
}

TEST(RouteTableTest, RefusesUnusableRules) {
  RouteTable table;
  // The adapter protocol has a streaming method but no rules: nothing to add, no error.
  EXPECT_TRUE(table.AddService(Service("tradegw.api.AccountChannelLocal"), 0, {}).ok());
  EXPECT_TRUE(table.AllRoutes().empty());
  EXPECT_FALSE(table.AddService(nullptr, 0, {}).ok());
}

}  // namespace
}  // namespace yv::gateway
