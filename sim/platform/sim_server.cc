/*
 * Serves a simulated trading platform over gRPC from data held in memory, with a second gRPC
 * server on its own port for controlling it. The platform services share one Platform object, and
 * each of their methods runs through Platform::Serve, which records the call, applies the
 * switches, checks the caller and only then runs the method's body. The control service changes
 * the same Platform directly and bypasses Serve. gRPC runs handlers on several threads, so data
 * that changes while serving is guarded by a mutex, while the fixture, the log callback and the
 * publisher are fixed before the servers start. Start binds the platform port before it can
 * advertise its address, and Shutdown must finish before the services are destroyed.
 */
#include "sim/platform/sim_server.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "auth.service.grpc.pb.h"
#include "channel.service.grpc.pb.h"
#include "discovery.service.grpc.pb.h"
#include "fundamental.service.grpc.pb.h"
#include "history.service.grpc.pb.h"
#include "sim/platform/call_control.h"
#include "sim/platform/market.h"
#include "sim/platform/mqtt_publisher.h"
#include "simctl.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "algo.service.grpc.pb.h"

namespace yv::platsim {
namespace {

using Clock = std::chrono::system_clock;

// These paths are the keys of the call control. A new platform method needs its constant here, an
// entry in the list that Platform's constructor passes to control_, and the same constant in its
// Serve call.
constexpr char kGetServiceNames[] = "/discovery.api.DiscoveryService/GetServiceNames";
constexpr char kGetServices[] = "/discovery.api.DiscoveryService/GetServices";
constexpr char kGetServicesByTags[] = "/discovery.api.DiscoveryService/GetServicesByTags";
constexpr char kVerifyToken[] = "/auth.api.AuthService/VerifyToken";
constexpr char kGetInstruments[] = "/fundamental.api.FundamentalService/GetInstruments";
constexpr char kGetTradingTimes[] = "/fundamental.api.FundamentalService/GetTradingTimes";
constexpr char kGetCurrentTicks[] = "/history.api.HistoryService/GetCurrentTicks";
constexpr char kGetHistoryBars[] = "/history.api.HistoryService/GetHistoryBars";
constexpr char kGetAllAccountChannels[] = "/trade.api.AccountChannelService/GetAllAccountChannels";
constexpr char kGetAccountChannels[] = "/trade.api.AccountChannelService/GetAccountChannels";
// The remote trade gateway mode.
constexpr char kGwLogin[] = "/trade.api.TradeService/Login";
constexpr char kGwLogout[] = "/trade.api.TradeService/Logout";
constexpr char kGwPlaceOrders[] = "/trade.api.TradeService/PlaceOrders";
constexpr char kGwCancelOrders[] = "/trade.api.TradeService/CancelOrders";
constexpr char kGwGetCash[] = "/trade.api.TradeService/GetCash";
constexpr char kGwGetPositions[] = "/trade.api.TradeService/GetPositions";
constexpr char kGwGetOrders[] = "/trade.api.TradeService/GetOrders";
constexpr char kGwGetIntradayOrders[] = "/trade.api.TradeService/GetIntradayOrders";
constexpr char kGwGetUnfinishedOrders[] = "/trade.api.TradeService/GetUnfinishedOrders";
constexpr char kGwGetExecrpts[] = "/trade.api.TradeService/GetExecrpts";
constexpr char kGwGetIntradayExecrpts[] = "/trade.api.TradeService/GetIntradayExecrpts";
constexpr char kGwGetAccountStatus[] = "/trade.api.TradeService/GetAccountStatus";
constexpr char kGwPlaceAlgoOrders[] = "/trade.api.AlgoService/PlaceAlgoOrders";
constexpr char kGwCancelAlgoOrders[] = "/trade.api.AlgoService/CancelAlgoOrders";
constexpr char kGwPauseAlgoOrders[] = "/trade.api.AlgoService/PauseAlgoOrders";
constexpr char kGwGetAlgoOrders[] = "/trade.api.AlgoService/GetAlgoOrders";

// Time that calls still running at shutdown get before they are cancelled. gRPC also waits this
// long for idle client connections to go, so it stays short.
constexpr std::chrono::milliseconds kShutdownGrace{500};
// Clients ping every 30 s without calls; accept pings down to this interval.
constexpr int kMinPingIntervalMs = 10000;
// 104857600 bytes, set for both directions. gRPC's default limit for received messages is 4 MB,
// which a long list of instruments or bars can exceed.
constexpr int kMaxMessageBytes = 100 * 1024 * 1024;

// Splits at commas, trims blanks and tabs and drops empty items: " a, ,b" gives "a" and "b". Empty
// text gives an empty list, which the callers here read as no filter, all fields or no symbols.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Uses <= so that the text after the last comma is also handled; for a trailing comma that is an
  // empty item, dropped below. The last round sets start to size() + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
    start = end + 1;
  }
  return out;
}

// The token of an "authorization" value "bearer TOKEN" (scheme in any case); none without it.
std::optional<std::string> BearerToken(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  const auto it = md.find("authorization");
  if (it == md.end()) return std::nullopt;
  // The metadata value is a length-counted reference without a terminating zero, so it is copied
  // with its size.
  const std::string value(it->second.data(), it->second.size());
  // Only the first blank separates: "Bearer a b" has the scheme "bearer" and the token "a b". A
  // value without a blank has no token.
  const size_t blank = value.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  std::string scheme = value.substr(0, blank);
  // The cast matters because tolower is undefined for negative char values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "bearer") return std::nullopt;
  return value.substr(blank + 1);
}

// Keeps only the named fields of answer records. `fields` empty or "*": all fields; an unknown
// field name makes status() INVALID_ARGUMENT.
class FieldMask {
 public:
  // Checks every name against the message type up front. On an unknown name it stops with keep_
  // half filled, so callers must test status() before they use Apply.
  FieldMask(const std::string& fields, const google::protobuf::Descriptor* desc) {
    const std::vector<std::string> names = SplitList(fields);
    // Leaves all_ true. A "*" that stands beside other names is not special: it is looked up as a
    // field name and refused.
    if (names.empty() || (names.size() == 1 && names[0] == "*")) return;
    all_ = false;
    for (const std::string& name : names) {
      if (desc->FindFieldByName(name) == nullptr) {
        status_ = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown field \"" + name + "\" in fields");
        return;
      }
      keep_.insert(name);
    }
  }

  const grpc::Status& status() const { return status_; }

  // Works on top-level fields only and resets each field that is not named to its default. With
  // fields "symbol", an instrument keeps its symbol and loses the whole nested info message.
  void Apply(google::protobuf::Message* m) const {
    if (all_) return;
    const google::protobuf::Descriptor* desc = m->GetDescriptor();
    for (int i = 0; i < desc->field_count(); ++i) {
      if (keep_.count(desc->field(i)->name()) == 0) m->GetReflection()->ClearField(m, desc->field(i));
    }
  }

 private:
  bool all_ = true;
  grpc::Status status_;
  std::set<std::string> keep_;
};

// The local day of a request time text: "YYYY-MM-DD", optionally followed by " " or "T" and a
// time of day.
std::optional<int64_t> DayOfText(const std::string& text) {
  // The result counts days since 1970-01-01, so "1970-01-02" gives 1. Platform::Today uses the
  // same count, which lets the two be compared.
  int y = 0;
  unsigned m = 0, d = 0;
  int used = 0;
  // %n stores how many characters were read and does not count in sscanf's result. Requiring 10
  // refuses short forms: "2024-1-2" parses as three numbers but uses only 8 characters.
  if (std::sscanf(text.c_str(), "%4d-%2u-%2u%n", &y, &m, &d, &used) != 3 || used != 10) return std::nullopt;
  // Only the separator is checked. The text of the time of day after it is ignored.
  if (text.size() > 10 && text[10] != ' ' && text[10] != 'T') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Refuses dates that fit the pattern but not the calendar, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// Adds the two parts as nanoseconds and then casts, because the system clock's own unit differs
// between platforms.
Clock::time_point TimeOf(const google::protobuf::Timestamp& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.seconds()) +
                                                                       std::chrono::nanoseconds(ts.nanos())));
}

}  // namespace

// Splits at the last colon and takes the brackets off an IPv6 host: "[::1]:80" gives "::1" and 80.
// An empty host is allowed, so ":80" gives "" and 80, while a missing port gives none.
std::optional<HostPort> SplitHostPort(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  HostPort out;
  out.host = text.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    // A host with colons but no brackets is ambiguous: "::1:80" could be an address with a port or
    // just an address.
    return std::nullopt;
  }
  const std::string port = text.substr(colon + 1);
  // At most five digits keeps std::stoi from overflowing. "70000" passes this test and is refused
  // by the range check below.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  out.port = std::stoi(port);
  if (out.port > 65535) return std::nullopt;
  return out;
}

namespace {

// The reverse of SplitHostPort: it puts the brackets back, so "::1" and 80 give "[::1]:80".
std::string JoinHostPort(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// The data behind the platform services and the call switches; every service holds a reference.
class Platform {
 public:
  // Fills the lookup tables without taking mu_, since no other thread can know the object yet.
  explicit Platform(Fixture fixture)
      : fixture_(std::move(fixture)),
        control_({kGetServiceNames,     kGetServices,          kGetServicesByTags,     kVerifyToken,
                  kGetInstruments,     kGetTradingTimes,      kGetCurrentTicks,       kGetHistoryBars,
                  kGetAllAccountChannels, kGetAccountChannels, kGwLogin,              kGwLogout,
                  kGwPlaceOrders,      kGwCancelOrders,       kGwGetCash,             kGwGetPositions,
                  kGwGetOrders,        kGwGetIntradayOrders,  kGwGetUnfinishedOrders, kGwGetExecrpts,
                  kGwGetIntradayExecrpts, kGwGetAccountStatus, kGwPlaceAlgoOrders,    kGwCancelAlgoOrders,
                  kGwPauseAlgoOrders,  kGwGetAlgoOrders}),
        prices_(fixture_.ticks) {
    // If two users share a token, the later one wins.
    for (const FixtureUser& user : fixture_.users) users_[user.token] = user.profile;
    for (const FixtureInstrument& instrument : fixture_.instruments) {
      prices_.Put(ModelOf(instrument, fixture_.utc_offset), instrument.price);
      // The size before push_back is the position that the new entry will get.
      index_[instrument.record.symbol()] = instruments_.size();
      instruments_.push_back(instrument);
    }
  }

  const Fixture& fixture() const { return fixture_; }
  CallControl& control() { return control_; }
  PriceBook& prices() { return prices_; }

  // Takes the lock because it is called after the platform server has started, when handlers may
  // already be reading the address.
  void SetAddress(std::string host, std::string port) {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = std::move(host);
    port_ = std::move(port);
  }
  // Returns both parts from under one lock, so a caller cannot see the host of one setting with
  // the port of another.
  std::pair<std::string, std::string> Address() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {host_, port_};
  }

  // Serve calls the callback from handler threads without a lock, so it has to cope with several
  // calls at once.
  void SetCallLog(std::function<void(const std::string&)> log) { call_log_ = std::move(log); }

  // The remote trade gateway mode's answers and its MQTT publisher.
  struct GatewayLogin {
    // These defaults are what Login answers until a test replaces them through the control
    // service.
    std::string token = "remote-token-1";
    int32_t state = 3;
    std::string error_info;
  };
  void SetPublisher(std::unique_ptr<MqttPublisher> publisher) { publisher_ = std::move(publisher); }
  MqttPublisher* publisher() { return publisher_.get(); }
  void SetGatewayLogin(GatewayLogin login) {
    std::lock_guard<std::mutex> lock(mu_);
    gateway_login_ = std::move(login);
  }
  // Returns a copy, so that a handler works on one consistent set of values after the lock is
  // gone.
  GatewayLogin gateway_login() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gateway_login_;
  }
  void SetGatewayStatus(int32_t state) {
    std::lock_guard<std::mutex> lock(mu_);
    gateway_status_ = state;
  }
  int32_t gateway_status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gateway_status_;
  }

  // Runs one platform call: records it, applies the switches and the caller check, then `body`.
  // Calls of the remote gateway mode skip the platform's caller check (they carry the gateway's own token).
  template <typename Request, typename Body>
  grpc::Status Serve(grpc::ServerContext* ctx, const char* method, const Request& request, Body&& body) {
    // The context's metadata is only valid during the call, while the record is read later through
    // GetCalls, so keys and values are copied.
    std::vector<std::pair<std::string, std::string>> metadata;
    for (const auto& [key, value] : ctx->client_metadata()) {
      metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    const auto deadline = ctx->deadline();
    // gRPC reports a call without a deadline as the largest time point. It is recorded as 0,
    // because converting that value to a date would mean nothing to a reader.
    const int64_t deadline_ns =
        deadline == std::chrono::system_clock::time_point::max()
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // Receives everything that is known about the call before any decision is made, so refused
    // calls are recorded too. The callback lets the call control notice a caller that has given
    // up, and the returned seq ties the later Finish to this record.
    const CallControl::Admission admission =
        control_.Admit(method, std::move(metadata), request.SerializeAsString(), ctx->peer(),
                       [ctx] { return ctx->IsCancelled(); }, deadline_ns);
    grpc::Status status = admission.status;
    // A failure from the switches wins over the caller check. The prefixes are whole service
    // names: "/trade.api.AccountChannelService/" shares the package with the two exempt services
    // but is still checked.
    if (status.ok() && fixture_.require_auth && std::string_view(method).rfind("/trade.api.TradeService/", 0) != 0 &&
        std::string_view(method).rfind("/trade.api.AlgoService/", 0) != 0) {
      const auto token = BearerToken(*ctx);
      // A missing token and an unknown token are refused alike.
      if (!token || !Profile(*token)) {
        status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "caller token refused by the platform");
      }
    }
    // A refused call does not run its body, so it returns no data and has no side effects such as
    // a step of the random walk.
    if (status.ok()) status = body();
    // Runs for failed calls as well; otherwise their records would keep the code of a call that is
    // still held.
    control_.Finish(method, admission.seq, status.error_code());
    if (call_log_)
      call_log_(std::string(method) + " code=" + std::to_string(status.error_code()) + " peer=" + ctx->peer());
    return status;
  }

  // Needs no lock, because users_ is filled in the constructor and not changed afterwards.
  std::optional<auth::api::Profile> Profile(const std::string& token) const {
    const auto it = users_.find(token);
    if (it == users_.end()) return std::nullopt;
    return it->second;
  }

  // Instruments in fixture order (upserted ones after them), filtered by the request.
  data::api::Instruments Instruments(const fundamental::api::GetInstrumentsReq& req) const {
    // Values within one list are alternatives, while the lists combine as conditions: symbols
    // "A.1,A.2" with exchanges "A" gives those of the two instruments that are also on exchange A.
    // An empty list does not restrict.
    const std::vector<std::string> symbols = SplitList(req.symbols());
    const std::vector<std::string> exchanges = SplitList(req.exchanges());
    const std::vector<std::string> names = SplitList(req.names());
    std::set<int32_t> sec_types;
    // atoi turns text that is not a number into 0, so such an item asks for type 0 instead of
    // failing the request.
    for (const std::string& t : SplitList(req.sec_types())) sec_types.insert(std::atoi(t.c_str()));
    auto listed = [](const std::vector<std::string>& list, const std::string& v) {
      return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
    };
    data::api::Instruments out;
    // Taken after the request has been parsed, so the lock covers only the walk over the
    // instruments and the copying.
    std::lock_guard<std::mutex> lock(mu_);
    for (const FixtureInstrument& inst : instruments_) {
      const data::api::Instrument& rec = inst.record;
      if (!listed(symbols, rec.symbol()) || !listed(exchanges, rec.info().exchange()) ||
          !listed(names, rec.info().sec_name())) {
        continue;
      }
      if (!sec_types.empty() && sec_types.count(rec.info().sec_type()) == 0) continue;
      if (req.skip_suspended() && rec.is_suspended() != 0) continue;
      // A plain, case-sensitive search for "ST" anywhere in the name.
      if (req.skip_st() && rec.info().sec_name().find("ST") != std::string::npos) continue;
      // Strictly later: an instrument modified at exactly the given time is left out. A client can
      // therefore send the time of the newest change it knows without getting that record again.
      if (req.has_if_modified_since() && !(inst.modified_at > TimeOf(req.if_modified_since()))) continue;
      *out.add_data() = rec;
    }
    return out;
  }

  // Builds the model from the current record on each call, so an upsert shows in the next history
  // request. The copy stays valid after the lock is released.
  std::optional<SymbolModel> Model(const std::string& symbol) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = index_.find(symbol);
    if (it == index_.end()) return std::nullopt;
    return ModelOf(instruments_[it->second], fixture_.utc_offset);
  }

  // Gives the price book the symbol first, so an instrument that Instruments lists already has its
  // price there. A replaced instrument keeps its position in the list.
  void Upsert(FixtureInstrument instrument) {
    prices_.Put(ModelOf(instrument, fixture_.utc_offset), instrument.price);
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = index_.find(instrument.record.symbol());
    if (it != index_.end()) {
      // Entries are replaced or appended, not removed, so the positions stored in index_ stay
      // right.
      instruments_[it->second] = std::move(instrument);
    } else {
      // Reads the symbol before the next line moves the instrument away.
      index_[instrument.record.symbol()] = instruments_.size();
      instruments_.push_back(std::move(instrument));
    }
  }

  // Shifts the current time by the fixture's UTC offset and then cuts it to whole days. With an
  // offset of 8 hours, 17:00 UTC is 01:00 of the next local day, so the result is one higher than
  // the UTC day.
  int64_t Today() const {
    return std::chrono::floor<std::chrono::days>(Clock::now() + fixture_.utc_offset).time_since_epoch().count();
  }

  // A directory entry as advertised: the simulator's own address where the fixture names none.
  discovery::api::Service Advertised(const discovery::api::Service& entry) const {
    // Address takes mu_, which is not recursive, so this method must not be called with the lock
    // held.
    const auto [host, port] = Address();
    discovery::api::Service out = entry;
    // Address and port are filled separately: an entry that names only a host gets the simulator's
    // port, and one that names only a port gets its host.
    if (out.address().empty()) out.set_address(host);
    if (out.port().empty()) out.set_port(port);
    ExpandPlaceholders(&out, host, port);
    return out;
  }

  // Works on a copy, because the fixture is shared by all handlers and must keep its placeholders
  // for the next call.
  core::api::AccountChannel Expanded(const core::api::AccountChannel& channel) const {
    const auto [host, port] = Address();
    core::api::AccountChannel out = channel;
    ExpandPlaceholders(&out, host, port);
    return out;
  }

 private:
  // Must stay declared before prices_, whose initializer reads it. Being const, it can be read by
  // all handlers without a lock.
  const Fixture fixture_;
  CallControl control_;
  PriceBook prices_;
  std::map<std::string, auth::api::Profile> users_;
  std::function<void(const std::string&)> call_log_;  // set before serving

  // Mutable so that const readers can lock it. Methods that hold it must not call others that take
  // it, such as Address or Model.
  mutable std::mutex mu_;
  std::string host_;                            // guarded by mu_
  std::string port_;                            // guarded by mu_
  std::vector<FixtureInstrument> instruments_;  // guarded by mu_
  std::map<std::string, size_t> index_;         // guarded by mu_; symbol to position in instruments_
  GatewayLogin gateway_login_;                  // guarded by mu_
  int32_t gateway_status_ = 3;                  // guarded by mu_
  std::unique_ptr<MqttPublisher> publisher_;    // set before serving
};

// Answers directory queries from the fixture. Answers are maps keyed by entry name, so of several
// entries with the same name the last one remains. Omitting a service only hides it from these
// three queries; the service itself is still registered and reachable.
class DiscoveryService final : public discovery::api::DiscoveryService::Service {
 public:
  explicit DiscoveryService(Platform& p) : p_(p) {}

  grpc::Status GetServiceNames(grpc::ServerContext* ctx, const discovery::api::GetServiceNamesReq* req,
                               discovery::api::ServiceNames* rsp) override {
    // Capturing by reference is fine here and in the other handlers, because Serve runs the body
    // before it returns.
    return p_.Serve(ctx, kGetServiceNames, *req, [&] {
      for (const auto& entry : p_.fixture().services) {
        if (p_.fixture().omitted_services.count(entry.name()) != 0) continue;
        discovery::api::ServiceName& name = (*rsp->mutable_data())[entry.name()];
        name.set_name(entry.name());
        name.set_id(entry.id());
        name.set_intro(entry.intro());
      }
      return grpc::Status::OK;
    });
  }

  // An empty name list asks for every entry; unknown names are left out.
  grpc::Status GetServices(grpc::ServerContext* ctx, const discovery::api::GetServicesReq* req,
                           discovery::api::Services* rsp) override {
    return p_.Serve(ctx, kGetServices, *req, [&] {
      // A set removes repeated names from the request and makes the lookup per entry cheap.
      const std::set<std::string> names(req->names().begin(), req->names().end());
      for (const auto& entry : p_.fixture().services) {
        if (p_.fixture().omitted_services.count(entry.name()) != 0) continue;
        if (!names.empty() && names.count(entry.name()) == 0) continue;
        (*rsp->mutable_data())[entry.name()] = p_.Advertised(entry);
      }
      return grpc::Status::OK;
    });
  }

  // The entries that carry at least one of the tags.
  grpc::Status GetServicesByTags(grpc::ServerContext* ctx, const discovery::api::GetServicesByTagsReq* req,
                                 discovery::api::Services* rsp) override {
    return p_.Serve(ctx, kGetServicesByTags, *req, [&] {
      const std::set<std::string> tags(req->tags().begin(), req->tags().end());
      for (const auto& entry : p_.fixture().services) {
        if (p_.fixture().omitted_services.count(entry.name()) != 0) continue;
        // A request without tags matches nothing, unlike GetServices, where an empty list means
        // everything.
        const bool tagged =
            std::any_of(entry.tags().begin(), entry.tags().end(), [&](const std::string& t) { return tags.count(t); });
        if (tagged) (*rsp->mutable_data())[entry.name()] = p_.Advertised(entry);
      }
      return grpc::Status::OK;
    });
  }

 private:
  Platform& p_;
};

// Reports an unknown token inside the answer, not as a gRPC error: the status is OK in both cases
// and ok keeps its default of false. When the fixture requires authentication, Serve still wants a
// valid bearer token from the caller, apart from the token in the request.
class AuthService final : public auth::api::AuthService::Service {
 public:
  explicit AuthService(Platform& p) : p_(p) {}

  // A token of the fixture answers ok with its profile; any other token answers not ok.
  grpc::Status VerifyToken(grpc::ServerContext* ctx, const auth::api::VerifyTokenReq* req,
                           auth::api::VerifyTokenRsp* rsp) override {
    return p_.Serve(ctx, kVerifyToken, *req, [&] {
      if (const auto profile = p_.Profile(req->token())) {
        rsp->set_ok(true);
        *rsp->mutable_profile() = *profile;
      }
      return grpc::Status::OK;
    });
  }

 private:
  Platform& p_;
};

// The methods not overridden here answer UNIMPLEMENTED.
class FundamentalService final : public fundamental::api::FundamentalService::Service {
 public:
  explicit FundamentalService(Platform& p) : p_(p) {}

  grpc::Status GetInstruments(grpc::ServerContext* ctx, const fundamental::api::GetInstrumentsReq* req,
                              data::api::Instruments* rsp) override {
    return p_.Serve(ctx, kGetInstruments, *req, [&] {
      // Built before any data is read, so a misspelt field name fails the call instead of
      // returning records with fields missing.
      const FieldMask mask(req->fields(), data::api::Instrument::descriptor());
      if (!mask.status().ok()) return mask.status();
      *rsp = p_.Instruments(*req);
      // Runs after the filters, so a request can filter by exchange without listing info among its
      // fields.
      for (auto& rec : *rsp->mutable_data()) mask.Apply(&rec);
      return grpc::Status::OK;
    });
  }

  grpc::Status GetTradingTimes(grpc::ServerContext* ctx, const fundamental::api::GetTradingTimesReq* req,
                               fundamental::api::GetTradingTimesRsp* rsp) override {
    return p_.Serve(ctx, kGetTradingTimes, *req, [&] {
      // Returns all sections whatever the request contains; the request is only recorded.
      for (const auto& section : p_.fixture().trading_times) *rsp->add_data() = section;
      return grpc::Status::OK;
    });
  }

 private:
  Platform& p_;
};

// Serves prices from two sources. Ticks come from the shared price book and change its state,
// while bars are computed per request from the instrument's model and the fixture's history
// settings.
class HistoryService final : public history::api::HistoryService::Service {
 public:
  explicit HistoryService(Platform& p) : p_(p) {}

  // Every call moves the requested symbols one step of their random walk.
  grpc::Status GetCurrentTicks(grpc::ServerContext* ctx, const history::api::GetCurrentTicksReq* req,
                               data::api::Ticks* rsp) override {
    return p_.Serve(ctx, kGetCurrentTicks, *req, [&] {
      const FieldMask mask(req->fields(), data::api::Tick::descriptor());
      // Must come before Step: a request with a bad field list should not move the prices.
      if (!mask.status().ok()) return mask.status();
      for (data::api::Tick& tick : p_.prices().Step(SplitList(req->symbols()), Clock::now())) {
        mask.Apply(&tick);
        *rsp->add_data() = std::move(tick);
      }
      return grpc::Status::OK;
    });
  }

  // "1d" bars only; adjust and fill modes are accepted and ignored. An empty end_time means today.
  grpc::Status GetHistoryBars(grpc::ServerContext* ctx, const history::api::GetHistoryBarsReq* req,
                              data::api::Bars* rsp) override {
    return p_.Serve(ctx, kGetHistoryBars, *req, [&] {
      // This and the checks below run before the first bar is added, so an error does not come
      // with half an answer. The first problem found decides the message.
      if (req->frequency() != "1d") {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "frequency \"" + req->frequency() + "\" is not served; only \"1d\"");
      }
      const auto first = DayOfText(req->start_time());
      if (!first)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad start_time \"" + req->start_time() + "\"");
      // Read once, so that all symbols of a request agree on the current day even if midnight
      // passes during the loop.
      const int64_t today = p_.Today();
      // Both branches need the same type, hence the explicit optional. An empty end_time cannot
      // fail, while unreadable text leaves last without a value.
      const auto last = req->end_time().empty() ? std::optional<int64_t>(today) : DayOfText(req->end_time());
      if (!last) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad end_time \"" + req->end_time() + "\"");
      const FieldMask mask(req->fields(), data::api::Bar::descriptor());
      if (!mask.status().ok()) return mask.status();
      for (const std::string& symbol : SplitList(req->symbols())) {
        const auto model = p_.Model(symbol);
        // An unknown symbol is skipped, so a request with known and unknown symbols still succeeds
        // with the bars of the known ones.
        if (!model) continue;
        // Bars are appended symbol by symbol in the order of the request, and a symbol listed
        // twice is answered twice.
        for (data::api::Bar& bar :
             DailyBars(*model, p_.fixture().history, p_.fixture().utc_offset, *first, *last, today)) {
          mask.Apply(&bar);
          *rsp->add_data() = std::move(bar);
        }
      }
      return grpc::Status::OK;
    });
  }

 private:
  Platform& p_;
};

// Offers the fixture's channels, either all of them or those of one user. Both methods go through
// Expanded, so clients get addresses they can dial instead of placeholders.
class ChannelService final : public trade::api::AccountChannelService::Service {
 public:
  explicit ChannelService(Platform& p) : p_(p) {}

  // Every channel description, whoever asks.
  grpc::Status GetAllAccountChannels(grpc::ServerContext* ctx, const trade::api::GetAllAccountChannelsReq* req,
                                     core::api::AccountChannels* rsp) override {
    return p_.Serve(ctx, kGetAllAccountChannels, *req, [&] {
      for (const FixtureChannel& channel : p_.fixture().channels) *rsp->add_data() = p_.Expanded(channel.record);
      return grpc::Status::OK;
    });
  }

  // The channels offered to the user of the call's bearer token.
  grpc::Status GetAccountChannels(grpc::ServerContext* ctx, const trade::api::GetAccountChannelsReq* req,
                                  core::api::AccountChannels* rsp) override {
    return p_.Serve(ctx, kGetAccountChannels, *req, [&] {
      // Checked here even when the fixture does not require authentication, because the answer
      // depends on who is asking.
      const auto token = BearerToken(*ctx);
      const auto profile = token ? p_.Profile(*token) : std::nullopt;
      if (!profile) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid auth token");
      for (const FixtureChannel& channel : p_.fixture().channels) {
        const auto& users = channel.users;
        // A channel without a user list is offered to every known user; otherwise the user id must
        // be in the list.
        if (!users.empty() && std::find(users.begin(), users.end(), profile->user_id()) == users.end()) continue;
        *rsp->add_data() = p_.Expanded(channel.record);
      }
      return grpc::Status::OK;
    });
  }

 private:
  Platform& p_;
};

// The remote trade gateway mode: a remote trade gateway as the remote channel meets it. Every call is
// recorded (its metadata and request readable through GetCalls) and takes the method's switches; logins
// answer the configured token and state, orders are taken as they come, queries answer empty lists.
class GatewayTradeService final : public trade::api::TradeService::Service {
 public:
  explicit GatewayTradeService(Platform& p) : p_(p) {}

  // Echoes the account from the request and adds the configured token and state. A refused login
  // is expressed by that state and the error text, while the gRPC status stays OK; use FailNext to
  // make the call itself fail.
  grpc::Status Login(grpc::ServerContext* ctx, const trade::api::LoginReq* req, trade::api::LoginRsp* rsp) override {
    return p_.Serve(ctx, kGwLogin, *req, [&] {
      // One copy for the whole answer, so a SetGatewayLogin at the same moment cannot mix an old
      // token with a new state.
      const Platform::GatewayLogin login = p_.gateway_login();
      rsp->set_account_id(req->account_id());
      rsp->set_account_name(req->account_name());
      rsp->set_token(login.token);
      rsp->mutable_status()->set_account_id(req->account_id());
      rsp->mutable_status()->mutable_status()->set_state(login.state);
      // mutable_error creates the error message when touched, so it is called only if there is a
      // text; otherwise a successful login would carry an empty error.
      if (!login.error_info.empty()) rsp->mutable_status()->mutable_status()->mutable_error()->set_info(login.error_info);
      return grpc::Status::OK;
    });
  }
  // Answers a fixed state and changes nothing in Platform: GetAccountStatus afterwards still gives
  // the state configured through the control service.
  grpc::Status Logout(grpc::ServerContext* ctx, const trade::api::LogoutReq* req, trade::api::LogoutRsp* rsp) override {
    return p_.Serve(ctx, kGwLogout, *req, [&] {
      rsp->set_account_id(req->account_id());
      rsp->mutable_status()->set_account_id(req->account_id());
      rsp->mutable_status()->mutable_status()->set_state(5);
      return grpc::Status::OK;
    });
  }
  // Returns the orders exactly as received and does not store them, so the order queries below
  // stay empty. A test checks what was placed through the recorded request.
  grpc::Status PlaceOrders(grpc::ServerContext* ctx, const core::api::Orders* req, core::api::Orders* rsp) override {
    return p_.Serve(ctx, kGwPlaceOrders, *req, [&] {
      *rsp = *req;
      return grpc::Status::OK;
    });
  }
  // Acknowledges without looking at the orders, so cancelling one that was not placed succeeds
  // too.
  grpc::Status CancelOrders(grpc::ServerContext* ctx, const core::api::Orders* req,
                            google::protobuf::Empty*) override {
    return p_.Serve(ctx, kGwCancelOrders, *req, [] { return grpc::Status::OK; });
  }
  // Here and in the queries that follow, the untouched response is the answer: an OK status with
  // an empty list.
  grpc::Status GetCash(grpc::ServerContext* ctx, const trade::api::GetCashReq* req, core::api::Cashes*) override {
    return p_.Serve(ctx, kGwGetCash, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status GetPositions(grpc::ServerContext* ctx, const trade::api::GetPositionsReq* req,
                            core::api::Positions*) override {
    return p_.Serve(ctx, kGwGetPositions, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status GetOrders(grpc::ServerContext* ctx, const trade::api::GetOrdersReq* req, core::api::Orders*) override {
    return p_.Serve(ctx, kGwGetOrders, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status GetIntradayOrders(grpc::ServerContext* ctx, const trade::api::GetIntradayOrdersReq* req,
                                 core::api::Orders*) override {
    return p_.Serve(ctx, kGwGetIntradayOrders, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status GetUnfinishedOrders(grpc::ServerContext* ctx, const trade::api::GetUnfinishedOrdersReq* req,
                                   core::api::Orders*) override {
    return p_.Serve(ctx, kGwGetUnfinishedOrders, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status GetExecrpts(grpc::ServerContext* ctx, const trade::api::GetExecrptsReq* req,
                           core::api::ExecRpts*) override {
    return p_.Serve(ctx, kGwGetExecrpts, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status GetIntradayExecrpts(grpc::ServerContext* ctx, const trade::api::GetIntradayExecrptsReq* req,
                                   core::api::ExecRpts*) override {
    return p_.Serve(ctx, kGwGetIntradayExecrpts, *req, [] { return grpc::Status::OK; });
  }
  // Reads the state on each call, so a test can change it between two polls of the client. It is
  // independent of the state that Login answers.
  grpc::Status GetAccountStatus(grpc::ServerContext* ctx, const trade::api::GetAccountStatusReq* req,
                                core::api::AccountStatus* rsp) override {
    return p_.Serve(ctx, kGwGetAccountStatus, *req, [&] {
      rsp->set_account_id(req->account_id());
      rsp->mutable_status()->set_state(p_.gateway_status());
      return grpc::Status::OK;
    });
  }

 private:
  Platform& p_;
};

// Does for algo orders what GatewayTradeService does for plain ones: placing echoes the request,
// cancelling and pausing are acknowledged, and the query is empty. Nothing is stored, so pausing
// has no effect on later answers.
class GatewayAlgoService final : public trade::api::AlgoService::Service {
 public:
  explicit GatewayAlgoService(Platform& p) : p_(p) {}

  grpc::Status PlaceAlgoOrders(grpc::ServerContext* ctx, const core::api::AlgoOrders* req,
                               core::api::AlgoOrders* rsp) override {
    return p_.Serve(ctx, kGwPlaceAlgoOrders, *req, [&] {
      *rsp = *req;
      return grpc::Status::OK;
    });
  }
  grpc::Status CancelAlgoOrders(grpc::ServerContext* ctx, const core::api::AlgoOrders* req,
                                google::protobuf::Empty*) override {
    return p_.Serve(ctx, kGwCancelAlgoOrders, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status PauseAlgoOrders(grpc::ServerContext* ctx, const core::api::AlgoOrders* req,
                               google::protobuf::Empty*) override {
    return p_.Serve(ctx, kGwPauseAlgoOrders, *req, [] { return grpc::Status::OK; });
  }
  grpc::Status GetAlgoOrders(grpc::ServerContext* ctx, const trade::api::GetAlgoOrdersReq* req,
                             core::api::AlgoOrders*) override {
    return p_.Serve(ctx, kGwGetAlgoOrders, *req, [] { return grpc::Status::OK; });
  }

 private:
  Platform& p_;
};

// Lets a test change the running simulator. Its methods do not pass through Serve, so they are not
// recorded, are not hit by the switches and need no token; a hung platform method can therefore
// still be released. Arguments are checked before anything is changed.
class ControlService final : public yvplatsim::SimControl::Service {
 public:
  explicit ControlService(Platform& p) : p_(p) {}

  grpc::Status FailNext(grpc::ServerContext*, const yvplatsim::FailNextReq* req, yvplatsim::Empty*) override {
    const auto [method, status] = Method(req->method());
    if (!status.ok()) return status;
    // The code is checked only for a count above 0, so clearing with count 0 needs no code. OK is
    // refused because an injected failure must be an error, and UNAUTHENTICATED is the highest
    // code, 16.
    if (req->count() > 0 && (req->code() <= 0 || req->code() > grpc::StatusCode::UNAUTHENTICATED)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "code must be a gRPC error code (1 to 16)");
    }
    p_.control().FailNext(method, req->count(),
                          grpc::Status(static_cast<grpc::StatusCode>(req->code()), req->message()));
    return grpc::Status::OK;
  }

  // Accepts 0, which removes the delay.
  grpc::Status SetDelay(grpc::ServerContext*, const yvplatsim::SetDelayReq* req, yvplatsim::Empty*) override {
    const auto [method, status] = Method(req->method());
    if (!status.ok()) return status;
    if (req->delay_ms() < 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "delay_ms must not be negative");
    p_.control().SetDelay(method, std::chrono::milliseconds(req->delay_ms()));
    return grpc::Status::OK;
  }

  grpc::Status SetHang(grpc::ServerContext*, const yvplatsim::SetHangReq* req, yvplatsim::Empty*) override {
    const auto [method, status] = Method(req->method());
    if (!status.ok()) return status;
    p_.control().SetHang(method, req->hang());
    return grpc::Status::OK;
  }

  grpc::Status GetCalls(grpc::ServerContext*, const yvplatsim::MethodReq* req, yvplatsim::Calls* rsp) override {
    // An empty name must go around Method, which would refuse it. The default-made status is OK,
    // so the empty name passes on to the call control.
    const auto [method, status] =
        req->method().empty() ? std::pair<std::string, grpc::Status>() : Method(req->method());
    if (!status.ok()) return status;
    for (const CallRecord& r : p_.control().Calls(method)) {
      yvplatsim::RecordedCall* call = rsp->add_data();
      call->set_seq(r.seq);
      call->set_method(r.method);
      // Copied as a list of entries, not a map, so repeated keys and their order survive.
      for (const auto& [key, value] : r.metadata) {
        yvplatsim::MetadataEntry* e = call->add_metadata();
        e->set_key(key);
        e->set_value(value);
      }
      // The serialized request goes out as it was stored; only the reader, who knows the method,
      // can parse it.
      call->set_request(r.request);
      call->set_code(r.code);
      call->set_peer(r.peer);
      call->set_received_at_unix_ns(r.received_at_unix_ns);
      call->set_deadline_unix_ns(r.deadline_unix_ns);
    }
    return grpc::Status::OK;
  }

  grpc::Status ClearCalls(grpc::ServerContext*, const yvplatsim::MethodReq* req, yvplatsim::Empty*) override {
    const auto [method, status] =
        req->method().empty() ? std::pair<std::string, grpc::Status>() : Method(req->method());
    if (!status.ok()) return status;
    p_.control().ClearCalls(method);
    return grpc::Status::OK;
  }

  // Resets the call control only. Prices, upserted instruments and the gateway's login and status
  // answers keep their current values, so a test that changed them has to set them back itself.
  grpc::Status Reset(grpc::ServerContext*, const yvplatsim::Empty*, yvplatsim::Empty*) override {
    p_.control().Reset();
    return grpc::Status::OK;
  }

  grpc::Status SetPrice(grpc::ServerContext*, const yvplatsim::SetPriceReq* req, yvplatsim::Empty*) override {
    // One false result covers both causes, which is why the message names both.
    if (!p_.prices().SetPrice(req->symbol(), req->price())) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "unknown symbol \"" + req->symbol() + "\" or a price that is negative or not finite");
    }
    return grpc::Status::OK;
  }

  // Checks the record, completes the fields that follow from the symbol and hands it to
  // Platform::Upsert. A refused request leaves the existing instrument as it was.
  grpc::Status UpsertInstrument(grpc::ServerContext*, const yvplatsim::UpsertInstrumentReq* req,
                                yvplatsim::Empty*) override {
    FixtureInstrument instrument;
    instrument.record = req->instrument();
    data::api::Instrument& rec = instrument.record;
    // A reference into the record, valid until the instrument is moved at the end. The setters
    // below write to the nested info, not to this string.
    const std::string& symbol = rec.symbol();
    const size_t dot = symbol.find('.');
    // Asks for exactly one dot with text on both sides: "AB.12" passes, while ".12", "AB.", "AB12"
    // and "A.B.12" are refused.
    if (dot == 0 || dot == std::string::npos || dot + 1 == symbol.size() ||
        symbol.find('.', dot + 1) != std::string::npos) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "symbol \"" + symbol + "\" is not EXCHANGE.CODE");
    }
    // Written as a negated comparison so that NaN is refused too; with "<= 0" it would pass.
    if (!(rec.info().price_tick() > 0)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "info.price_tick must be greater than 0");
    }
    if (!(req->price() >= 0) || !(rec.pre_close() >= 0)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "prices must not be negative");
    }
    // The outer symbol decides, so the two copies cannot differ. Exchange and sec_id are filled in
    // only when empty: "AB.12" gives "AB" and "12".
    rec.mutable_info()->set_symbol(symbol);
    if (rec.info().exchange().empty()) rec.mutable_info()->set_exchange(symbol.substr(0, dot));
    if (rec.info().sec_id().empty()) rec.mutable_info()->set_sec_id(symbol.substr(dot + 1));
    // If both the price and pre_close are 0, the instrument starts at 0.
    instrument.price = req->price() > 0 ? req->price() : rec.pre_close();
    // No volume is taken from the request, so all upserted instruments get this same value.
    instrument.avg_volume = 10000;
    // Stamping the current time makes the change visible to clients that poll GetInstruments with
    // if_modified_since.
    instrument.modified_at = Clock::now();
    p_.Upsert(std::move(instrument));
    return grpc::Status::OK;
  }

  // Takes all three values as sent. An empty token is stored as empty and does not bring back the
  // default one.
  grpc::Status SetGatewayLogin(grpc::ServerContext*, const yvplatsim::SetGatewayLoginReq* req,
                               yvplatsim::Empty*) override {
    Platform::GatewayLogin login;
    login.token = req->token();
    login.state = req->state();
    login.error_info = req->error_info();
    p_.SetGatewayLogin(std::move(login));
    return grpc::Status::OK;
  }

  grpc::Status SetGatewayStatus(grpc::ServerContext*, const yvplatsim::SetGatewayStatusReq* req,
                                yvplatsim::Empty*) override {
    p_.SetGatewayStatus(req->state());
    return grpc::Status::OK;
  }

  grpc::Status Publish(grpc::ServerContext*, const yvplatsim::PublishReq* req, yvplatsim::Empty*) override {
    // The publisher exists only when the server was started in gateway mode. Its own status is
    // passed on unchanged, so a failed publish reaches the test.
    if (p_.publisher() == nullptr) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "yvplat-sim runs without --gateway-mqtt");
    }
    return p_.publisher()->Publish(req->topic(), req->payload());
  }

 private:
  // The normalized path of a platform method, or INVALID_ARGUMENT for a method we do not serve.
  std::pair<std::string, grpc::Status> Method(const std::string& name) const {
    // Normalize gives an empty string for a name it does not know. The name returned with an error
    // is empty as well, so callers check the status first.
    std::string method = p_.control().Normalize(name);
    if (method.empty()) {
      return {"",
              grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "method \"" + name + "\" is not served by yvplat-sim")};
    }
    return {method, grpc::Status::OK};
  }

  Platform& p_;
};

// Applied to both servers, so the control port has the same limits and ping rules as the platform
// port.
void AddCommonArguments(grpc::ServerBuilder& builder) {
  // Requests may come compressed (gRPC decompresses them); answers are compressed with the first of
  // gzip and deflate that the caller accepts, and sent plain to a caller that accepts neither.
  builder.SetDefaultCompressionLevel(GRPC_COMPRESS_LEVEL_LOW);
  // By default a gRPC server expects at least five minutes between pings on an idle connection and
  // closes connections that ping more often. Pings every 30 s would soon lose theirs.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  // A port another process holds is an error, not a port shared with it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

}  // namespace

// Owns the shared data, the services and the two servers. The services hold a reference to
// platform_ and the servers hold plain pointers to the services, so the order of the members
// matters.
class SimServer::Impl {
 public:
  explicit Impl(Fixture fixture)
      : platform_(std::move(fixture)),
        discovery_(platform_),
        auth_(platform_),
        fundamental_(platform_),
        history_(platform_),
        channels_(platform_),
        gateway_trade_(platform_),
        gateway_algo_(platform_),
        control_service_(platform_) {}

  // Checks the options first, so bad ones return before a port is opened. Then it starts the
  // platform server and after it the control server; if the second fails, the first is taken down
  // again.
  grpc::Status Start(const SimServerOptions& options) {
    const auto listen = SplitHostPort(options.listen);
    if (!listen)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad listen address \"" + options.listen + "\"");
    const auto control = SplitHostPort(options.control_listen);
    if (!control) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad control address \"" + options.control_listen + "\"");
    }
    // True when exactly one of the two is given. Without this check a certificate without a key,
    // or the reverse, would not get a clear message.
    if (options.tls_cert_pem.empty() != options.tls_key_pem.empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "a TLS certificate needs its key and the key its certificate");
    }
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (!options.tls_cert_pem.empty()) {
      grpc::SslServerCredentialsOptions ssl;
      // The pair takes the private key first and the certificate second; both are strings, so
      // swapping them would still compile.
      ssl.pem_key_cert_pairs.push_back({options.tls_key_pem, options.tls_cert_pem});
      creds = grpc::SslServerCredentials(ssl);
    }
    // Must happen before BuildAndStart, because handlers read the callback without a lock.
    platform_.SetCallLog(options.call_log);

    int port = 0;
    grpc::ServerBuilder builder;
    // gRPC writes the bound port to `port` while it starts. For a request of port 0 that is the
    // port the system chose, and it stays 0 when binding fails.
    builder.AddListeningPort(JoinHostPort(listen->host, listen->port), creds, &port);
    builder.RegisterService(&discovery_);
    builder.RegisterService(&auth_);
    builder.RegisterService(&fundamental_);
    builder.RegisterService(&history_);
    builder.RegisterService(&channels_);
    // Without this mode the two services are not registered and gRPC itself answers UNIMPLEMENTED.
    // Such calls do not reach Serve and are not recorded.
    if (options.gateway) {
      builder.RegisterService(&gateway_trade_);
      builder.RegisterService(&gateway_algo_);
      MqttPublisherOptions mqtt;
      mqtt.url = options.gateway_mqtt_url;
      mqtt.user = options.gateway_mqtt_user;
      mqtt.password = options.gateway_mqtt_password;
      mqtt.ca_file = options.gateway_mqtt_ca_file;
      // Set before the server starts, for the same reason as the call log.
      platform_.SetPublisher(std::make_unique<MqttPublisher>(std::move(mqtt)));
    }
    AddCommonArguments(builder);
    server_ = builder.BuildAndStart();
    if (!server_ || port == 0) {
      server_.reset();
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot listen on " + options.listen);
    }
    const bool wildcard = listen->host.empty() || listen->host == "0.0.0.0" || listen->host == "::";
    listen_host_ = wildcard ? "127.0.0.1" : listen->host;
    listen_port_ = port;
    // Possible only now that the real port is known; directory entries without an address of their
    // own depend on it.
    platform_.SetAddress(listen_host_, std::to_string(port));

    int control_port = 0;
    grpc::ServerBuilder control_builder;
    // The control port speaks plain text even when the platform port uses TLS, which matches the
    // insecure channel of SimControlClient.
    control_builder.AddListeningPort(JoinHostPort(control->host, control->port), grpc::InsecureServerCredentials(),
                                     &control_port);
    control_builder.RegisterService(&control_service_);
    AddCommonArguments(control_builder);
    control_server_ = control_builder.BuildAndStart();
    if (!control_server_ || control_port == 0) {
      control_server_.reset();
      // The platform server is already running at this point and has to be stopped before the
      // error is returned.
      Shutdown();
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot listen on " + options.control_listen);
    }
    control_host_ = control->host;
    control_port_ = control_port;
    return grpc::Status::OK;
  }

  // Gives ":0" until Start has got as far as binding the platform port.
  std::string listen_address() const { return JoinHostPort(listen_host_, listen_port_); }
  std::string control_address() const { return JoinHostPort(control_host_, control_port_); }

  // Can be called more than once and from several threads: the lock makes a second caller wait,
  // and it then finds both servers gone. The call control goes first, because a handler that is
  // still held there would keep its server from finishing.
  void Shutdown() {
    std::lock_guard<std::mutex> lock(shutdown_mu_);
    platform_.control().Shutdown();
    // One deadline for both servers, so the grace is 500 ms in total and not per server. Calls
    // still running when it passes are cancelled.
    const auto deadline = Clock::now() + kShutdownGrace;
    if (server_) server_->Shutdown(deadline);
    if (control_server_) control_server_->Shutdown(deadline);
    // Waits until the handlers are done; only then may the servers be released.
    if (server_) server_->Wait();
    if (control_server_) control_server_->Wait();
    server_.reset();
    control_server_.reset();
  }

 private:
  // Declared before the services that refer to it, and the servers come after the services.
  // Members are destroyed in reverse order, so no server outlives a service and no service
  // outlives the data.
  Platform platform_;
  DiscoveryService discovery_;
  AuthService auth_;
  FundamentalService fundamental_;
  HistoryService history_;
  ChannelService channels_;
  GatewayTradeService gateway_trade_;
  GatewayAlgoService gateway_algo_;
  ControlService control_service_;

  // Guards Shutdown only. Start calls Shutdown when the control port cannot be bound, so it must
  // not hold this lock itself.
  std::mutex shutdown_mu_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::Server> control_server_;
  std::string listen_host_;
  int listen_port_ = 0;
  std::string control_host_;
  int control_port_ = 0;
};

SimServer::SimServer(Fixture fixture) : impl_(std::make_unique<Impl>(std::move(fixture))) {}

// Stops the servers while the whole Impl is still alive, since running handlers use its services.
// After an explicit Shutdown there are no servers left to stop.
SimServer::~SimServer() { impl_->Shutdown(); }

grpc::Status SimServer::Start(const SimServerOptions& options) { return impl_->Start(options); }

std::string SimServer::listen_address() const { return impl_->listen_address(); }

std::string SimServer::control_address() const { return impl_->control_address(); }

void SimServer::Shutdown() { impl_->Shutdown(); }

}  // namespace yv::platsim
