/*
 * Checks fixture loading from both sides: what the built-in default document must contain, and how
 * includes, faulty input and placeholder expansion behave. The tests load TOML text or files with
 * a fixed clock, then inspect the resulting protobuf records or the error text. Documents are
 * loaded under the name "test.toml", except where real files are written to the test's temporary
 * directory. Several expectations pin concrete values of the default fixture, so an edit to that
 * document may need a matching edit here.
 */
#include "sim/platform/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace yv::platsim {
namespace {

using ::testing::HasSubstr;

const auto kNow = std::chrono::system_clock::from_time_t(1797292800);  // 2026-12-15T00:00:00Z

// A load failure is recorded with the loader's message but does not end the test: the caller then
// continues with an empty Fixture. Code that indexes into the result therefore needs its own
// ASSERT on size. The empty base_dir is enough for "@default", which is not a file path.
Fixture LoadOrDie(std::string_view text) {
  FixtureResult r = LoadFixtureText(text, "test.toml", "", kNow);
  EXPECT_TRUE(r.fixture.has_value()) << r.error;
  return r.fixture ? *r.fixture : Fixture{};
}

// The pointer refers into `f`, so it is valid only while that fixture lives and its instrument
// list is unchanged. An unknown symbol gives nullptr, which callers assert on before use.
const FixtureInstrument* Find(const Fixture& f, const std::string& symbol) {
  for (const auto& i : f.instruments) {
    if (i.record.symbol() == symbol) return &i;
  }
  return nullptr;
}

TEST(DefaultFixture, HoldsWhatTheServerAndTheDemoNeed) {
  const Fixture f = LoadOrDie(DefaultFixtureText());

  // Users of the demo.
  std::map<std::string, std::string> users;
  // Looking up a missing token below inserts an empty user id, so an absent demo user shows up as
  // a failed comparison and not as an exception.
  for (const auto& u : f.users) users[u.token] = u.profile.user_id();
  EXPECT_EQ(users["demo-token-1"], "u1");
  EXPECT_EQ(users["demo-token-2"], "u2");

  // The five directory names, all advertised at the simulator's own address.
  std::set<std::string> names;
  for (const auto& s : f.services) {
    names.insert(s.name());
    // Both fields must be empty because an empty address or port stands for the simulator's own; a
    // filled one would direct clients elsewhere.
    EXPECT_TRUE(s.address().empty() && s.port().empty()) << s.name();
  }
  EXPECT_EQ(names, (std::set<std::string>{"auth-token-rpc", "ds-core-rpc", "ds-history-rpc", "ds-live-sub",
                                          "resource-data-rpc"}));
  EXPECT_TRUE(f.omitted_services.empty());

  // Instruments of every exchange and kind, with valid tick grids and limits.
  std::set<std::string> exchanges;
  std::set<int32_t> sec_types;
  for (const auto& i : f.instruments) {
    const auto& rec = i.record;
    exchanges.insert(rec.info().exchange());
    sec_types.insert(rec.info().sec_type());
    EXPECT_EQ(rec.info().symbol(), rec.symbol());
    EXPECT_EQ(rec.info().exchange() + "." + rec.info().sec_id(), rec.symbol());
    EXPECT_GT(rec.info().price_tick(), 0) << rec.symbol();
    EXPECT_GT(rec.pre_close(), 0) << rec.symbol();
    EXPECT_TRUE(rec.has_created_at()) << rec.symbol();
    // An upper limit of 0 means that the record has no price limits, and the checks are skipped.
    // Otherwise the limit must be a whole number of ticks; the tolerance is there because a
    // quotient such as 11.13 / 0.01 need not be exactly 1113 in binary floating point.
    if (rec.upper_limit() > 0) {
      const double steps = rec.upper_limit() / rec.info().price_tick();
      EXPECT_NEAR(steps, std::round(steps), 1e-6) << rec.symbol();
      EXPECT_GT(rec.upper_limit(), rec.pre_close()) << rec.symbol();
      EXPECT_LT(rec.lower_limit(), rec.pre_close()) << rec.symbol();
    }
  }
  EXPECT_EQ(exchanges, (std::set<std::string>{"SHSE", "SZSE", "CFFEX", "SHFE", "DCE", "CZCE", "INE"}));
  EXPECT_EQ(sec_types, (std::set<int32_t>{1, 2, 3, 4, 5}));
  const FixtureInstrument* ifc = Find(f, "CFFEX.IF2701");
  ASSERT_NE(ifc, nullptr);
  EXPECT_EQ(ifc->record.multiplier(), 300);
  EXPECT_EQ(ifc->record.margin_ratio(), 0.12);
  EXPECT_EQ(ifc->record.info().price_tick(), 0.2);
  EXPECT_EQ(ifc->record.info().sec_type(), data::api::SecurityType_Future);
  EXPECT_EQ(ifc->record.info().listed_date().seconds(), 1795392000 - 8 * 3600);  // 2026-11-23 local midnight
  const FixtureInstrument* stock = Find(f, "SHSE.600000");
  ASSERT_NE(stock, nullptr);
  EXPECT_EQ(stock->record.info().trade_n(), 1);
  EXPECT_NEAR(stock->record.upper_limit(), 11.13, 1e-9);
  EXPECT_NEAR(stock->record.lower_limit(), 9.11, 1e-9);
  // The record carries no modification time of its own, so the `now` handed to the loader is
  // expected here.
  EXPECT_EQ(stock->modified_at, kNow);

  // Trading times: all seven exchanges once, night sessions where they are real.
  std::map<std::string, const data::api::ExchangeTradeTimeSection*> by_exchange;
  // Accepts "9:30", "21:00" and "21:00:30", but not "24:00" or "9:5".
  const RE2 clock("^([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?$");
  for (const auto& s : f.trading_times) {
    // emplace reports false for a key already present, so an exchange listed in two sections, or
    // twice in one, fails here.
    for (const auto& e : s.exchange()) EXPECT_TRUE(by_exchange.emplace(e, &s).second) << e;
    // The default group and the groups for specific codes obey the same rules, so they are checked
    // in one loop.
    std::vector<const data::api::TradeTimeSection*> groups = {&s.defaults()};
    for (const auto& g : s.specific()) groups.push_back(&g);
    for (const auto* g : groups) {
      EXPECT_GE(g->sections_size(), 2);
      // The times are read in pairs, hence an even count and at least one pair.
      EXPECT_EQ(g->sections_size() % 2, 0);
      for (const auto& t : g->sections()) EXPECT_TRUE(RE2::FullMatch(t, clock)) << t;
      // The entries of secids are patterns and not plain codes, so each must compile as an RE2
      // expression.
      for (const auto& p : g->secids()) EXPECT_TRUE(RE2(p).ok()) << p;
    }
  }
  // The count has to be taken before the lookups below, because operator[] would add a null entry
  // for a missing exchange and so change the size.
  EXPECT_EQ(by_exchange.size(), 7u);
  for (const char* night : {"SHFE", "DCE", "CZCE", "INE"}) {
    const auto* s = by_exchange[night];
    ASSERT_NE(s, nullptr) << night;
    EXPECT_TRUE(s->crossday()) << night;
    ASSERT_FALSE(s->specific().empty()) << night;
    EXPECT_EQ(s->specific(0).sections(0), "21:00") << night;
  }
  for (const char* day : {"SHSE", "SZSE", "CFFEX"}) EXPECT_FALSE(by_exchange[day]->crossday()) << day;

  // A local CTP channel and a remote one.
  ASSERT_GE(f.channels.size(), 2u);
  const auto& local = f.channels[0].record;
  EXPECT_EQ(local.mode(), 1);
  EXPECT_EQ(local.conn_properties().at("acl_cmd").val(), "kestrion-se-sim");
  EXPECT_FALSE(local.conn_properties().at("acl_dir").val().empty());
  const auto remote =
      std::find_if(f.channels.begin(), f.channels.end(), [](const FixtureChannel& c) { return c.record.mode() == 2; });
  ASSERT_NE(remote, f.channels.end());
  // Loading leaves the placeholder as it stands; the text is only filled in by ExpandPlaceholders,
  // once host and port are known.
  EXPECT_EQ(remote->record.conn_addr(0).address().at("rpcAddr"), "{listen}");
}

// The overlay touches three tables and one array, so both merge rules are seen at work: a table
// keeps the keys that the overlay does not name, while `users` loses all its default entries.
TEST(FixtureInclude, LaysTheDocumentOverTheIncludedOne) {
  const Fixture f = LoadOrDie(R"(
include = "@default"
directory.omit = ["ds-core-rpc"]

[server]
require_auth = true

[history]
seed = 7

[[users]]
token = "t"
user_id = "solo"
)");
  EXPECT_TRUE(f.require_auth);
  EXPECT_EQ(f.omitted_services, std::set<std::string>{"ds-core-rpc"});
  EXPECT_EQ(f.services.size(), 5u);  // the directory table merged, its list kept
  ASSERT_EQ(f.users.size(), 1u);     // an array replaces
  EXPECT_EQ(f.users[0].profile.user_id(), "solo");
  EXPECT_EQ(f.history.seed, 7u);
  EXPECT_FALSE(f.history.holidays.empty());  // the rest of [history] kept
  EXPECT_FALSE(f.instruments.empty());
}

TEST(FixtureInclude, ResolvesFilesRelativeToTheIncludingFile) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "platsim_fixture_include";
  std::filesystem::create_directories(dir / "sub");
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the loader opens the file.
  std::ofstream(dir / "sub" / "base.toml") << "[ticks]\nseed = 5\nvolatility = 0.002\n";
  std::ofstream(dir / "top.toml") << "include = \"sub/base.toml\"\n[ticks]\nseed = 6\n";
  const FixtureResult r = LoadFixtureFile((dir / "top.toml").string(), kNow);
  ASSERT_TRUE(r.fixture) << r.error;
  // Both files set the seed, 5 in the included one and 6 in the including one, and the including
  // one wins. Volatility is set only in the base file, so its 0.002 shows that the file was found
  // under "sub".
  EXPECT_EQ(r.fixture->ticks.seed, 6u);
  EXPECT_EQ(r.fixture->ticks.volatility, 0.002);
}

TEST(FixtureErrors, NameTheFileAndTheKey) {
  // Each text holds one fault, paired with a fragment that the message must contain. Array
  // elements are named by a zero-based index, as in "users[0]", and "2026-02-30" is well formed
  // but no day of the calendar.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[server\n", "test.toml: line 1"},
      {"colour = 1\n", "unknown key \"colour\""},
      {"[server]\nrequire_auth = 1\n", "server.require_auth: expected true or false"},
      {"[[instruments]]\nsymbol = \"SHSE600000\"\nprice_tick = 0.01\n", "is not EXCHANGE.CODE"},
      {"[[instruments]]\nsymbol = \"SHSE.600000\"\nprice_tick = 0.01\nwings = 2\n", "unknown key \"wings\""},
      {"[[instruments]]\nsymbol = \"SHSE.600000\"\n", "price_tick must be greater than 0"},
      {"[[instruments]]\nsymbol = \"SHSE.600000\"\nprice_tick = 0.01\nsec_type = \"bond\"\n", "unknown security type"},
      {"[[instruments]]\nsymbol = \"A.1\"\nprice_tick = 1\n[[instruments]]\nsymbol = \"A.1\"\nprice_tick = 1\n",
       "duplicate symbol"},
      {"[[users]]\ntoken = \"a\"\nuser_id = \"u\"\n[[users]]\ntoken = \"a\"\nuser_id = \"v\"\n", "duplicate token"},
      {"[[users]]\ntoken = \"a\"\n", "users[0]: missing \"user_id\""},
      {"[history]\nanchor_date = \"2026-02-30\"\n", "invalid date"},
      {"[[trading_times]]\ndefaults = { sections = 5 }\n", "trading_times[0]"},
      {"[[channels]]\nmode = \"local\"\n", "channels[0]"},
      {"include = \"missing.toml\"\n", "missing.toml: cannot be read"},
      {"[ticks]\nvolatility = 3.0\n", "ticks.volatility: must lie in [0, 0.1]"},
  };
  for (const auto& c : cases) {
    const FixtureResult r = LoadFixtureText(c.text, "test.toml", "", kNow);
    // A faulty document must yield no fixture at all, not a partly filled one.
    EXPECT_FALSE(r.fixture.has_value()) << c.text;
    // Only a substring is compared, so the wording around it may change freely as long as the key
    // or file stays named.
    EXPECT_THAT(r.error, HasSubstr(c.error)) << c.text;
  }
}

// Covers the shapes a string can take in a channel record: a plain field, a list element, a map
// value inside a nested record and a field of a message held as a map value.
TEST(ExpandPlaceholders, ReplacesTextsInNestedRecordsListsAndMapValues) {
  core::api::AccountChannel channel;
  channel.set_title("at {listen}");
  channel.add_exchanges("{host}");
  auto* addr = channel.add_conn_addr();
  (*addr->mutable_address())["rpcAddr"] = "{listen}";
  (*addr->mutable_address())["{host}"] = "{port}";
  (*channel.mutable_conn_properties())["p"].set_val("tcp://{host}:{port}/{port}");
  ExpandPlaceholders(&channel, "127.0.0.1", "5005");
  EXPECT_EQ(channel.title(), "at 127.0.0.1:5005");
  EXPECT_EQ(channel.exchanges(0), "127.0.0.1");
  EXPECT_EQ(channel.conn_addr(0).address().at("rpcAddr"), "127.0.0.1:5005");
  EXPECT_EQ(channel.conn_addr(0).address().at("{host}"), "5005");  // keys stay
  // The port placeholder occurs twice in this text, so replacing only the first occurrence would
  // fail.
  EXPECT_EQ(channel.conn_properties().at("p").val(), "tcp://127.0.0.1:5005/5005");
}

}  // namespace
}  // namespace yv::platsim
