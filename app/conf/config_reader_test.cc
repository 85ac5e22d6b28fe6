/*
 * Checks the path from configuration text to `Config` record: ParseConfigText builds the tree and
 * BindConfig fills the record from it. One reference record is compared with what five equivalent
 * texts yield, and small TOML or JSON snippets then probe single binding rules through the Bind
 * helper. Parser errors are tested without binding, while ConfigText and ValidatePorts run on
 * records built by hand. Error messages from binding are compared whole, so a change of their
 * wording has to be made here too.
 */
#include "app/conf/config_reader.h"

#include <gtest/gtest.h>

#include <map>

namespace yv::conf {
namespace {

// The configuration every format below writes.
Config FullConfig() {
  Config c;
  // The record has a sixth field that this list leaves at its default. It shows up as the blank
  // before the closing brace in TextFormIsMasked.
  c.Default = {"10.0.0.2", "9000", "9001", "9002", "9003"};
  c.Deamon.IsDeamon = true;
  c.Deamon.ServAddr = "dir.example.com";
  c.Deamon.ServAddrs = {"a.example.com", "b.example.com"};
  c.Deamon.RpcPort = "7000";
  c.Deamon.RpcGwPort = "7001";
  c.Deamon.Token = "tok-123";
  c.Database = {"mysql", "root:pw@tcp(127.0.0.1:3306)/yv", true};
  // The two services differ in every field but the address, so a reader that swapped or merged
  // entries would be noticed.
  c.Discovery.Service = {{"md", "1", "127.0.0.1", "8100", "market data"},
                         {"hist", "2", "127.0.0.1", "8200", "history"}};
  // Four of six fields are given. The other two keep their defaults, which print as 1000 and an
  // empty text, and the texts below must not name them or the comparison would fail.
  c.Internal = {true, "2s", "500ms", 2};
  c.Api = {true, "api-xyz"};
  c.Logger = {"dev", {"stderr", "./logs/term.log"}, true};
  return c;
}

// Ports and ids are deliberately mixed between numbers and quoted texts: 9000 and "9001" must both
// arrive as text. The plain raw-string delimiter works as long as no text holds a closing
// parenthesis directly followed by a double quote; in DbSource a slash comes between them.
constexpr const char* kJson = R"({
  "Default": {"HostAddr": "10.0.0.2", "RpcPort": 9000, "RpcGwPort": "9001", "SubPort": 9002, "SubGwPort": 9003},
  "Deamon": {"IsDeamon": true, "ServAddr": "dir.example.com", "ServAddrs": ["a.example.com", "b.example.com"],
             "RpcPort": 7000, "RpcGwPort": "7001", "Token": "tok-123"},
  "Database": {"DbDriver": "mysql", "DbSource": "root:pw@tcp(127.0.0.1:3306)/yv", "ShowSQL": true},
  "Discovery": {"Service": [
    {"Name": "md", "Id": "1", "Address": "127.0.0.1", "Port": 8100, "Intro": "market data"},
    {"Name": "hist", "Id": 2, "Address": "127.0.0.1", "Port": "8200", "Intro": "history"}]},
  "Internal": {"EnableAccountAutoLogin": true, "TickUpdateFreq": "2s", "IndicatorUpdateFreq": "500ms",
               "ChannelSrc": 2},
  "Api": {"EnableApiToken": true, "ApiToken": "api-xyz"},
  "Logger": {"Mode": "dev", "OutputPaths": ["stderr", "./logs/term.log"], "InternalDebug": true}
})";

// Both [[Discovery.Service]] headers append an entry to the same list, so their order here is the
// order in the record.
constexpr const char* kToml = R"(
# the terminal server
[Default]
HostAddr = "10.0.0.2"
RpcPort = 9000
RpcGwPort = "9001"
SubPort = 9002
SubGwPort = 9003

[Deamon]
IsDeamon = true
ServAddr = "dir.example.com"
ServAddrs = ["a.example.com", "b.example.com"]
RpcPort = "7000"
RpcGwPort = 7001
Token = "tok-123"

[Database]
DbDriver = "mysql"
DbSource = "root:pw@tcp(127.0.0.1:3306)/yv"
ShowSQL = true

[[Discovery.Service]]
Name = "md"
Id = "1"
Address = "127.0.0.1"
Port = "8100"
Intro = "market data"

[[Discovery.Service]]
Name = "hist"
Id = "2"
Address = "127.0.0.1"
Port = 8200
Intro = "history"

[Internal]
EnableAccountAutoLogin = true
TickUpdateFreq = "2s"
IndicatorUpdateFreq = "500ms"
ChannelSrc = 2

[Api]
EnableApiToken = true
ApiToken = "api-xyz"

[Logger]
Mode = "dev"
OutputPaths = ["stderr", "./logs/term.log"]
InternalDebug = true
)";

constexpr const char* kYaml = R"(
default:
  hostaddr: 10.0.0.2
  rpcport: 9000
  rpcgwport: "9001"
  subport: 9002
  subgwport: 9003
deamon:
  isdeamon: true
  servaddr: dir.example.com
  servaddrs:
    - a.example.com
    - b.example.com
  rpcport: 7000
  rpcgwport: 7001
  token: tok-123
database:
  dbdriver: mysql
  dbsource: "root:pw@tcp(127.0.0.1:3306)/yv"
  showsql: true
discovery:
  service:
    - {name: md, id: 1, address: 127.0.0.1, port: 8100, intro: market data}
    - name: hist
      id: "2"
      address: 127.0.0.1
      port: 8200
      intro: history
internal:
  enableaccountautologin: true
  tickupdatefreq: 2s
  indicatorupdatefreq: 500ms
  channelsrc: 2
api:
  enableapitoken: true
  apitoken: api-xyz
logger:
  mode: dev
  outputpaths: [stderr, ./logs/term.log]
  internaldebug: true
)";

constexpr const char* kProperties = R"(
# the terminal server
! also a comment
Default.HostAddr = 10.0.0.2
Default.RpcPort=9000
Default.RpcGwPort : 9001
Default.SubPort 9002
Default.SubGwPort = 90\
                    03
Deamon.IsDeamon = true
Deamon.ServAddr = dir.example.com
Deamon.ServAddrs = a.example.com,b.example.com
Deamon.RpcPort = 7000
Deamon.RpcGwPort = 7001
Deamon.Token = tok-123
Database.DbDriver = mysql
Database.DbSource = root:pw@tcp(127.0.0.1:3306)/yv
Database.ShowSQL = true
Discovery.Service.0.Name = md
Discovery.Service.0.Id = 1
Discovery.Service.0.Address = 127.0.0.1
Discovery.Service.0.Port = 8100
Discovery.Service.0.Intro = market\u0020data
Discovery.Service.1.Name = hist
Discovery.Service.1.Id = 2
Discovery.Service.1.Address = 127.0.0.1
Discovery.Service.1.Port = 8200
Discovery.Service.1.Intro = history
Internal.EnableAccountAutoLogin = true
Internal.TickUpdateFreq = 2s
Internal.IndicatorUpdateFreq = 500ms
Internal.ChannelSrc = 2
Api.EnableApiToken = true
Api.ApiToken = api-xyz
Logger.Mode = dev
Logger.OutputPaths = stderr, ./logs/term.log
Logger.InternalDebug = true
)";

// Mixes the syntax variants: a block with and without an equals sign, a trailing comma in a list,
// fields parted by commas or newlines, and three comment styles. The repeated Service block must
// become a list of two rather than a duplicate key.
constexpr const char* kHcl = R"(
# the terminal server
Default {
  HostAddr = "10.0.0.2"
  RpcPort = 9000
  RpcGwPort = "9001"
  SubPort = 9002
  SubGwPort = 9003
}

Deamon {
  IsDeamon = true
  ServAddr = "dir.example.com"
  ServAddrs = ["a.example.com", "b.example.com",]
  RpcPort = "7000"
  RpcGwPort = 7001
  Token = "tok-123"   // secret
}

Database = {
  DbDriver = "mysql"
  DbSource = "root:pw@tcp(127.0.0.1:3306)/yv"
  ShowSQL = true
}

Discovery {
  Service {
    Name = "md"
    Id = "1"
    Address = "127.0.0.1"
    Port = 8100
    Intro = "market data"
  }
  /* a second entry */
  Service {
    Name = "hist", Id = 2, Address = "127.0.0.1", Port = "8200", Intro = "history"
  }
}

Internal {
  EnableAccountAutoLogin = true
  TickUpdateFreq = "2s"
  IndicatorUpdateFreq = "500ms"
  ChannelSrc = 2
}

Api {
  EnableApiToken = true
  ApiToken = "api-xyz"
}

Logger {
  Mode = "dev"
  OutputPaths = ["stderr", "./logs/term.log"]
  InternalDebug = true
}
)";

TEST(ConfigReaderTest, EveryFormatGivesTheSameConfig) {
  const struct {
    const char* name;
    ConfigFormat format;
    const char* text;
  } cases[] = {
      {"json", ConfigFormat::kJson, kJson}, {"toml", ConfigFormat::kToml, kToml},
      {"yaml", ConfigFormat::kYaml, kYaml}, {"properties", ConfigFormat::kProperties, kProperties},
      {"hcl", ConfigFormat::kHcl, kHcl},
  };
  const Config want = FullConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = ParseConfigText(c.format, c.text);
    // Has to stop the test here, because the tree is dereferenced two lines further down.
    ASSERT_TRUE(root.ok()) << root.status().message();
    Config got;
    // A null lookup means no environment overrides, which keeps the result independent of the
    // machine the test runs on.
    const Status s = BindConfig(*root, nullptr, &got);
    ASSERT_TRUE(s.ok()) << s.message();
    // Sections are compared singly first so that a failure names the section; the whole-record
    // comparison at the end also covers anything not listed here.
    EXPECT_EQ(got.Default, want.Default);
    EXPECT_EQ(got.Deamon, want.Deamon);
    EXPECT_EQ(got.Database, want.Database);
    EXPECT_EQ(got.Discovery, want.Discovery);
    EXPECT_EQ(got.Internal, want.Internal);
    EXPECT_EQ(got.Api, want.Api);
    EXPECT_EQ(got.Logger, want.Logger);
    EXPECT_EQ(got, want);
  }
}

TEST(ConfigReaderTest, ExtensionsPickTheFormat) {
  const struct {
    const char* ext;
    std::optional<ConfigFormat> want;
  } cases[] = {
      {"json", ConfigFormat::kJson},
      {"toml", ConfigFormat::kToml},
      {"yaml", ConfigFormat::kYaml},
      {"yml", ConfigFormat::kYaml},
      {"properties", ConfigFormat::kProperties},
      {"props", ConfigFormat::kProperties},
      {"prop", ConfigFormat::kProperties},
      {"hcl", ConfigFormat::kHcl},
      {"TOML", ConfigFormat::kToml},
      {"ini", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatForExtension(c.ext), c.want) << c.ext;
}

// Parses and binds in one step, returning the status of whichever step failed first. `env` stands
// in for the process environment; names are looked up exactly, so a test must spell them in upper
// case, and the empty default overrides nothing.
Result<Config> Bind(ConfigFormat format, const char* text, std::map<std::string, std::string> env = {}) {
  auto root = ParseConfigText(format, text);
  if (!root.ok()) return root.status();
  Config config;
  const Status s = BindConfig(
      *root,
      [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      &config);
  if (!s.ok()) return s;
  return config;
}

TEST(ConfigReaderTest, KeysMatchWithoutRegardToCase) {
  // The "unknown" section must not make binding fail.
  auto got = Bind(ConfigFormat::kJson, R"({"DEFAULT": {"rpcPORT": "1"}, "deamon": {"servaddr": "h"},
                                          "Logger": {"MODE": "dev"}, "unknown": {"x": 1}})");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Default.RpcPort, "1");
  EXPECT_EQ(got->Deamon.ServAddr, "h");
  EXPECT_EQ(got->Logger.Mode, "dev");

  // To JSON these are two distinct keys, and the tree keeps both as written. The clash appears
  // only when both match the same field, so the error comes from binding and quotes the two
  // spellings in file order.
  auto twice = Bind(ConfigFormat::kJson, R"({"Default": {"RpcPort": "1", "rpcport": "2"}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.status().message(), "'Default.RpcPort': key given more than once (\"RpcPort\", \"rpcport\")");
}

TEST(ConfigReaderTest, LenientConversions) {
  const struct {
    const char* toml;
    // Returns void because the ASSERT_ macros can only be used in functions that do.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"Default.RpcPort = 9000", [](const Config& c) { EXPECT_EQ(c.Default.RpcPort, "9000"); }},
      {"Default.RpcPort = 9000.0", [](const Config& c) { EXPECT_EQ(c.Default.RpcPort, "9000"); }},
      {"Default.HostAddr = true", [](const Config& c) { EXPECT_EQ(c.Default.HostAddr, "true"); }},
      {"Deamon.IsDeamon = \"1\"", [](const Config& c) { EXPECT_TRUE(c.Deamon.IsDeamon); }},
      {"Deamon.IsDeamon = \"T\"", [](const Config& c) { EXPECT_TRUE(c.Deamon.IsDeamon); }},
      {"Deamon.IsDeamon = \"True\"", [](const Config& c) { EXPECT_TRUE(c.Deamon.IsDeamon); }},
      {"Deamon.IsDeamon = 2", [](const Config& c) { EXPECT_TRUE(c.Deamon.IsDeamon); }},
      {"Deamon.IsDeamon = \"false\"", [](const Config& c) { EXPECT_FALSE(c.Deamon.IsDeamon); }},
      {"Deamon.IsDeamon = \"\"", [](const Config& c) { EXPECT_FALSE(c.Deamon.IsDeamon); }},
      {"Internal.ChannelSrc = \"2\"", [](const Config& c) { EXPECT_EQ(c.Internal.ChannelSrc, 2); }},
      {"Internal.ChannelSrc = \" -1 \"", [](const Config& c) { EXPECT_EQ(c.Internal.ChannelSrc, -1); }},
      {"Internal.ChannelSrc = 3.0", [](const Config& c) { EXPECT_EQ(c.Internal.ChannelSrc, 3); }},
      {"Internal.ChannelSrc = true", [](const Config& c) { EXPECT_EQ(c.Internal.ChannelSrc, 1); }},
      {"Logger.OutputPaths = \"stderr,./a.log\"",
       [](const Config& c) {
         // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
         // comma inside the braces.
         EXPECT_EQ(c.Logger.OutputPaths, (std::vector<std::string>{"stderr", "./a.log"}));
       }},
      {"Logger.OutputPaths = \"\"", [](const Config& c) { EXPECT_TRUE(c.Logger.OutputPaths.empty()); }},
      {"Deamon.ServAddrs = 5", [](const Config& c) { EXPECT_EQ(c.Deamon.ServAddrs, std::vector<std::string>{"5"}); }},
      {"Deamon.ServAddrs = [1, \"b\"]",
       [](const Config& c) {
         EXPECT_EQ(c.Deamon.ServAddrs, (std::vector<std::string>{"1", "b"}));
       }},
      {"[Discovery.Service]\nName = \"one\"",
       [](const Config& c) {
         // Guards the index below. A failure leaves only this lambda, and the loop goes on with
         // the next case.
         ASSERT_EQ(c.Discovery.Service.size(), 1u);
         EXPECT_EQ(c.Discovery.Service[0].Name, "one");
       }},
      {"", [](const Config& c) { EXPECT_EQ(c, Config()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto got = Bind(ConfigFormat::kToml, c.toml);
    ASSERT_TRUE(got.ok()) << got.status().message();
    c.check(*got);
  }
}

TEST(ConfigReaderTest, WrongTypesAreRefusedWithThePath) {
  const struct {
    const char* toml;
    // The whole message. Texts are quoted in it and numbers are not, list elements add their index
    // to the path, and the last case shows that binding goes on after a first error and reports
    // both.
    const char* want;
  } cases[] = {
      {"Internal.ChannelSrc = \"abc\"", "'Internal.ChannelSrc': cannot parse \"abc\" as an integer"},
      {"Internal.ChannelSrc = 1.5", "'Internal.ChannelSrc': cannot parse 1.5 as an integer"},
      {"Deamon.IsDeamon = \"maybe\"", "'Deamon.IsDeamon': cannot parse \"maybe\" as a flag"},
      {"Default.RpcPort = [1, 2]", "'Default.RpcPort': expected a text, got a list"},
      {"Default = 5", "'Default': expected a section, got an integer"},
      {"Logger.OutputPaths = [[\"a\"]]", "'Logger.OutputPaths[0]': expected a text, got a list"},
      {"Discovery.Service = [1]", "'Discovery.Service[0]': expected a service, got an integer"},
      {"Deamon.IsDeamon = \"x\"\nApi.EnableApiToken = [true]",
       "'Deamon.IsDeamon': cannot parse \"x\" as a flag; 'Api.EnableApiToken': expected a flag, got a list"},
  };
  for (const auto& c : cases) {
    auto got = Bind(ConfigFormat::kToml, c.toml);
    ASSERT_FALSE(got.ok()) << c.toml;
    EXPECT_EQ(got.status().message(), c.want);
  }
}

TEST(ConfigReaderTest, EnvironmentOverridesOnlyKeysTheFileHolds) {
  const char* toml = "[Default]\nRpcPort = \"9000\"\n[Logger]\nOutputPaths = [\"stderr\"]\n[Deamon]\nIsDeamon = true";
  auto got = Bind(ConfigFormat::kToml, toml,
                  {{"DEFAULT.RPCPORT", "9100"},
                   {"DEFAULT.SUBPORT", "9200"},  // the file has no SubPort: no effect
                   {"LOGGER.OUTPUTPATHS", "stdout,./x.log"},
                   {"DEAMON.ISDEAMON", ""}});  // empty: no effect
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Default.RpcPort, "9100");
  EXPECT_EQ(got->Default.SubPort, "");
  EXPECT_EQ(got->Logger.OutputPaths, (std::vector<std::string>{"stdout", "./x.log"}));
  // An empty text in the file would set the flag to false, so this shows that the empty variable
  // was skipped and not converted.
  EXPECT_TRUE(got->Deamon.IsDeamon);

  // The file's valid 1 is no fallback for a bad override, and the error names the field's path,
  // not the variable.
  auto bad = Bind(ConfigFormat::kToml, "[Internal]\nChannelSrc = 1", {{"INTERNAL.CHANNELSRC", "two"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "'Internal.ChannelSrc': cannot parse \"two\" as an integer");
}

TEST(ConfigReaderTest, MalformedTextsAreRefusedByTheirParser) {
  const struct {
    ConfigFormat format;
    const char* text;
    // Only a part is matched, since the parsers surround it with wording of their own. Positions
    // count from 1: "Default {" has nine characters, so its end is reported at column 10.
    const char* want_part;
  } cases[] = {
      {ConfigFormat::kJson, "{\"Default\": ", "parse error"},
      {ConfigFormat::kJson, "[1, 2]", "the top level is a list, not a map"},
      {ConfigFormat::kToml, "[Default\nRpcPort = 1", "line 1"},
      {ConfigFormat::kYaml, "Default: [1, 2", "yaml-cpp"},
      {ConfigFormat::kYaml, "- a\n- b\n", "the top level is a list, not a map"},
      {ConfigFormat::kProperties, "a = \\u12", "line 1: invalid unicode escape"},
      {ConfigFormat::kHcl, "Default {\n  RpcPort = \n}", "At 3:1: expected value, got \"}\""},
      {ConfigFormat::kHcl, "Default {", "At 1:10: expected \"}\", got end of file"},
  };
  for (const auto& c : cases) {
    auto got = ParseConfigText(c.format, c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.status().message().find(c.want_part), std::string::npos) << got.status().message();
  }
  // Deep nesting is refused, not recursed into.
  std::string deep(10000, '[');
  // 10000 open brackets are far beyond the 64 levels of kMaxConfigDepth.
  EXPECT_FALSE(ParseConfigText(ConfigFormat::kJson, "{\"a\": " + deep).ok());
  EXPECT_FALSE(ParseConfigText(ConfigFormat::kHcl, "a = " + deep).ok());
}

TEST(ConfigReaderTest, TextFormIsMasked) {
  Config c = FullConfig();
  // Tokens are masked whole, but in DbSource only the password between the colon and the at sign
  // is, so user and host stay readable.
  EXPECT_EQ(ConfigText(c),
            "{{10.0.0.2 9000 9001 9002 9003 } {true dir.example.com [a.example.com b.example.com] 7000 7001 ******} "
            "{mysql root:******@tcp(127.0.0.1:3306)/yv true} "
            "{[{md 1 127.0.0.1 8100 market data} {hist 2 127.0.0.1 8200 history}]} {true 2s 500ms 2 1000 } "
            "{true ******} {dev [stderr ./logs/term.log] true}}");
  // Fields are parted by one blank, so six empty texts print as five blanks. An unset token prints
  // as nothing, not as stars.
  EXPECT_EQ(ConfigText(Config()), "{{     } {false  []   } {  false} {[]} {false   0 1000 } {false } { [] false}}");
}

TEST(ConfigReaderTest, PortsMustBeNumbers) {
  const struct {
    std::string port;
    bool ok;
  } cases[] = {{"", true},       {"9000", true}, {"65535", true}, {"1", true},   {"0", false},
               {"65536", false}, {"abc", false}, {"90 0", false}, {"-1", false}, {"123456", false}};
  for (const auto& c : cases) {
    Config config;
    // The other ports stay empty, which is valid, so the result depends on this field alone.
    // Accepted are the empty text and 1 to 65535.
    config.Default.SubGwPort = c.port;
    const Status s = ValidatePorts(config);
    EXPECT_EQ(s.ok(), c.ok) << c.port;
    if (!c.ok) {
      EXPECT_EQ(s.message(), "Default.SubGwPort: \"" + c.port + "\" is not a port number");
    }
  }
  Config config;
  // A second field shows that the path in the message follows the field at fault.
  config.Deamon.RpcPort = "x";
  EXPECT_EQ(ValidatePorts(config).message(), "Deamon.RpcPort: \"x\" is not a port number");
}

}  // namespace
}  // namespace yv::conf
