/*
 * Checks the configuration warnings at several levels: ClosestName by itself, ValueWarnings on a
 * record filled by hand, and the warnings BindConfig collects from TOML text together with a
 * made-up environment. BindToml parses and binds the text and keeps both the record and the
 * warnings. Line turns a warning into one string, so a test compares whole lists and with them the
 * order, the messages and the fields at once. One test covers ResolveAdapterLoginWait, and the
 * last one reads the demo file from the source tree.
 */
#include "app/conf/config_warnings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/conf/config_fields.h"
#include "app/conf/config_reader.h"
#include "app/conf/update_periods.h"
#include "platform/core/util/text.h"

namespace yv::conf {
namespace {

// "message {key=value, ...}": a warning as one comparable line.
std::string Line(const ConfigWarning& w) {
  std::string out = w.message + " {";
  for (size_t i = 0; i < w.fields.size(); ++i) {
    // std::get throws when a field holds something other than a string, so a warning with another
    // type of field fails the test instead of being shown wrongly.
    out += (i > 0 ? ", " : "") + w.fields[i].key() + "=" + std::get<std::string>(w.fields[i].value());
  }
  return out + "}";
}

// The warnings are kept as the text Line makes of them, so a failed comparison prints readable
// lines.
struct Bound {
  Config config;
  std::vector<std::string> warnings;
};

// The environment is a map, so no test depends on the variables of the process that runs it;
// without a second argument no variable is set. The text must be TOML that parses and binds,
// because a failure of either step counts against the calling test.
Bound BindToml(const std::string& toml, std::map<std::string, std::string> env = {}) {
  auto root = ParseConfigText(ConfigFormat::kToml, toml);
  EXPECT_TRUE(root.ok()) << root.status().message();
  Bound bound;
  std::vector<ConfigWarning> warnings;
  const Status s = BindConfig(
      *root,
      [&env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        // nullopt stands for a variable that is not set. One set to an empty text is passed on as
        // an empty string, and BindConfig is left to treat it as unset.
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      &bound.config, &warnings);
  EXPECT_TRUE(s.ok()) << s.message();
  for (const ConfigWarning& w : warnings) bound.warnings.push_back(Line(w));
  return bound;
}

TEST(ConfigWarningsTest, ClosestNameOnlyWhereOneIsClose) {
  const std::vector<std::string> sections = {"Default", "Deamon", "Database", "Discovery", "Internal", "Api", "Logger"};
  // The limit is 2 edits for names this short. "Logr" just meets it, since "logger" needs a "g"
  // and an "e" more. The empty name is 3 edits from "Api", the shortest section, so it gets no
  // suggestion.
  const struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"Databse", "Database"},  // a swap of neighbours is one edit
      {"DATABSE", "Database"},  // letters without regard to case
      {"Daemon", "Deamon"},     {"Logr", "Logger"},    {"Loggers", "Logger"}, {"Intrnal", "Internal"},
      {"Server", std::nullopt}, {"Foo", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClosestName(c.name, sections), c.want) << c.name;
}

TEST(ConfigWarningsTest, UnknownSectionsAndKeysAreNamedOnceEachWithTheClosestKnownName) {
  // Each mistake here takes a different path: a key near one of its own section, a key whose
  // nearest name is in another section (Token), a known key placed at the top level and so
  // reported as a section (RpcPort), a key inside a list element, reported with its index, and
  // names near nothing, which carry no closest field.
  const Bound got = BindToml(R"(
RpcPort = "9000"
[Databse]
DbSource = "./data/x.lib"
[Default]
RpcPrt = "9001"
Token = "t"
Colour = "blue"
[Internal]
MaxOrderPerCall = 2
[[Discovery.Service]]
Nmae = "md"
Port = "8100"
[Extras]
x = 1
)");
  // Sections in the record's order, then the top level's unknown names; TOML gives keys in their sorted order.
  EXPECT_EQ(got.warnings, (std::vector<std::string>{
                              "unknown configuration key ignored {key=Default.Colour}",
                              "unknown configuration key ignored {key=Default.RpcPrt, closest=Default.RpcPort}",
                              "unknown configuration key ignored {key=Default.Token, closest=Deamon.Token}",
                              "unknown configuration key ignored {key=Discovery.Service[0].Nmae, "
                              "closest=Discovery.Service[0].Name}",
                              "unknown configuration key ignored {key=Internal.MaxOrderPerCall, "
                              "closest=Internal.MaxOrdersPerCall}",
                              "unknown configuration section ignored {section=Databse, closest=Database}",
                              "unknown configuration section ignored {section=Extras}",
                              "unknown configuration section ignored {section=RpcPort, closest=Default.RpcPort}",
                          }));
  EXPECT_EQ(got.config.Database.DbSource, "") << "a misspelt section sets nothing";
  // The suggestion is only text: MaxOrderPerCall = 2 must not reach MaxOrdersPerCall, which stays
  // at 1000. Likewise the misspelt Nmae must not spoil the Port next to it.
  EXPECT_EQ(got.config.Internal.MaxOrdersPerCall, 1000);
  EXPECT_EQ(got.config.Discovery.Service.at(0).Port, "8100");

  EXPECT_TRUE(BindToml("[default]\nrpcport = \"9000\"\n[LOGGER]\nmode = \"dev\"").warnings.empty())
      << "known names in another case are no mistake";
}

TEST(ConfigWarningsTest, AnOverrideOfAKeyTheFileLacksIsNotUsedAndSaysSo) {
  const std::map<std::string, std::string> env = {
      {"INTERNAL.MAXORDERSPERCALL", "2"}, {"DATABASE.DBSOURCE", "/tmp/x.lib"}, {"DEFAULT.SUBPORT", ""}};
  // The file has an [Internal] section without MaxOrdersPerCall and no [Database] section at all,
  // so both ways of lacking a key are covered.
  Bound lacking = BindToml("[Internal]\nChannelSrc = 2\n[Default]\nRpcPort = \"9000\"", env);
  EXPECT_EQ(lacking.config.Internal.MaxOrdersPerCall, 1000);
  EXPECT_EQ(lacking.config.Database.DbSource, "");
  EXPECT_EQ(lacking.warnings, (std::vector<std::string>{
                                  "environment variable not used: the configuration file does not hold its key "
                                  "{variable=DATABASE.DBSOURCE, key=Database.DbSource}",
                                  "environment variable not used: the configuration file does not hold its key "
                                  "{variable=INTERNAL.MAXORDERSPERCALL, key=Internal.MaxOrdersPerCall}",
                              }))
      << "an empty variable counts as unset";

  // With the same environment, both overrides now take effect because the file holds their keys.
  // The file's 1000 equals the default, so it is the presence of the key that counts, not a
  // changed value.
  Bound holding = BindToml("[Internal]\nMaxOrdersPerCall = 1000\n[Database]\nDbSource = \"./d.lib\"", env);
  EXPECT_EQ(holding.config.Internal.MaxOrdersPerCall, 2);
  EXPECT_EQ(holding.config.Database.DbSource, "/tmp/x.lib");
  EXPECT_TRUE(holding.warnings.empty());
}

TEST(ConfigWarningsTest, ValuesTheServerReplacesNameKeyValueAndDefault) {
  // Four of the five values are bad, and the warnings must come in the order in which
  // ValueWarnings checks them. "-1s" is a readable duration that is refused for its sign, hence an
  // error text different from that of "three seconds".
  Config config;
  config.Internal.TickUpdateFreq = "three seconds";
  config.Internal.IndicatorUpdateFreq = "";  // not set: the documented default, no mistake
  config.Internal.AdapterLoginWait = "-1s";
  config.Internal.MaxOrdersPerCall = 0;
  config.Logger.Mode = "Dev";
  std::vector<std::string> got;
  for (const ConfigWarning& w : ValueWarnings(config)) got.push_back(Line(w));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "configuration value not understood, default used {key=Internal.TickUpdateFreq, "
                     "value=three seconds, default=3s, error=time: invalid duration \"three seconds\"}",
                     "configuration value not understood, default used {key=Internal.AdapterLoginWait, "
                     "value=-1s, default=10s, error=not above zero}",
                     "configuration value not understood, default used {key=Internal.MaxOrdersPerCall, value=0, "
                     "default=1000, error=not a positive number}",
                     "configuration value not understood, default used {key=Logger.Mode, value=Dev, "
                     "default=production, error=only \"dev\", in lower case, selects development}",
                 }));

  // The record is used again, so each bad value has to be replaced here; one left over would bring
  // its warning back.
  config.Internal.TickUpdateFreq = "500ms";  // read, and raised to 1 s as documented: no mistake
  config.Internal.IndicatorUpdateFreq = "2s";
  config.Internal.AdapterLoginWait = "90s";
  config.Internal.MaxOrdersPerCall = 5;
  config.Logger.Mode = "prod";
  EXPECT_TRUE(ValueWarnings(config).empty());

  config.Internal.AdapterLoginWait = "ten seconds";
  // The other values are good by now, so the one warning must come from the login wait. The size
  // is asserted because the next statement reads element 0.
  ASSERT_EQ(ValueWarnings(config).size(), 1u);
  EXPECT_EQ(Line(ValueWarnings(config)[0]),
            "configuration value not understood, default used {key=Internal.AdapterLoginWait, value=ten seconds, "
            "default=10s, error=time: invalid duration \"ten seconds\"}");
}

TEST(ConfigWarningsTest, AdapterLoginWaitFallsBackToTenSeconds) {
  // Unset, unreadable, zero and negative texts all end in the same default. "250ms" is kept as it
  // is, so a wait below one second is not raised, unlike the tick period.
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"", kDefaultAdapterLoginWait},      {"ten seconds", kDefaultAdapterLoginWait},
      {"0s", kDefaultAdapterLoginWait},    {"-1s", kDefaultAdapterLoginWait},
      {"90s", std::chrono::seconds(90)},   {"250ms", std::chrono::milliseconds(250)},
  };
  for (const auto& c : cases) {
    InternalConf internal;
    internal.AdapterLoginWait = c.text;
    EXPECT_EQ(ResolveAdapterLoginWait(internal), c.want) << c.text;
  }
}

// demo/yvserv.toml is the configuration the README offers to start from: it holds every key the server reads (so
// each can be set through the environment) and draws no warning.
TEST(ConfigWarningsTest, TheDemoConfigurationHoldsEveryKeyAndDrawsNoWarning) {
  // Read by nothing (Deamon.ServAddrs, Deamon.RpcGwPort), or a list the file shows as a comment.
  const std::set<std::string> left_out = {"Deamon.ServAddrs", "Deamon.RpcGwPort", "Discovery.Service"};
  std::ifstream in(std::string(YV_SOURCE_DIR) + "/demo/yvserv.toml");
  // Stops when the file cannot be opened; otherwise the text would be empty and the failure would
  // show up as missing sections.
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(BindToml(text.str()).warnings.empty());

  // Parsed again because BindToml returns only the record and the warnings, and in the record an
  // absent key looks the same as one set to its default.
  auto root = ParseConfigText(ConfigFormat::kToml, text.str());
  ASSERT_TRUE(root.ok()) << root.status().message();
  // Compares names without regard to case, as binding does. The pointer leads into the tree of
  // root, so it is valid only while root lives.
  const auto holds = [](const ConfigNode& table, std::string_view name) -> const ConfigNode* {
    for (const auto& [key, value] : table.members) {
      if (EqualsIgnoreCase(key, name)) return &value;
    }
    return nullptr;
  };
  // A default record is enough, since the walk below uses only the names of sections and fields,
  // not their values.
  const Config config;
  internal::ForEachSection(config, [&](const char* section_name, const auto& section) {
    const ConfigNode* table = holds(*root, section_name);
    // A failed ASSERT returns from this lambda, not from the test; it keeps the field checks from
    // dereferencing a null table.
    ASSERT_NE(table, nullptr) << "no [" << section_name << "] section";
    internal::ForEachField(section, [&](const char* field, const auto&) {
      const std::string key = std::string(section_name) + "." + field;
      if (left_out.contains(key)) return;
      EXPECT_NE(holds(*table, field), nullptr) << key << " is not in demo/yvserv.toml";
    });
  });
}

}  // namespace
}  // namespace yv::conf
