/*
 * Checks the channel description path from text to built channel: TOML decoding, loading from a
 * folder or the online service, the choice of channel by mode, and two string helpers for
 * addresses and bearer tokens. The folder tests share a fixture that gives each test an empty
 * scratch directory and a helper to write files into it. Channels come from scripted factories or
 * the base channel, so no broker is needed.
 */
#include "platform/tradegw/serv/channel_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/tradegw/serv/scripted_channel.h"

namespace yv::tradegw {
namespace {

// The plain keys stand before the first table header because TOML assigns every key after a header
// to that table. Moving Mode below [[ConnAddr]], for example, would make it a key of the address
// entry.
constexpr char kFull[] = R"(
ChannelId = "ctp-sim"
Title = "CTP"
Mode = 1
Exchanges = ["SHFE", "DCE"]
SecTypes = [4, 5]
ConnAddrFixed = true
ConnType = 2
ConnSsl = false
Logo = "logo.png"
Unknown = "ignored"
[[ConnAddr]]
Title = "front"
Address = { tdAddr = "tcp://127.0.0.1:1" }
[ConnConf]
front = "sim"
[ConnProperties.acl_cmd]
Key = "acl_cmd"
Val = "fake-adapter"
Index = 3
Visible = true
)";

TEST(ChannelTomlTest, DecodesEveryField) {
  auto decoded = DecodeChannelToml(kFull);
  // Stops the test here on failure, since the next line dereferences the result, which holds a
  // description only on success.
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const core::api::AccountChannel& c = *decoded;
  EXPECT_EQ(c.channel_id(), "ctp-sim");
  EXPECT_EQ(c.title(), "CTP");
  EXPECT_EQ(c.mode(), 1);
  ASSERT_EQ(c.exchanges_size(), 2);
  EXPECT_EQ(c.sec_types(1), 5);
  EXPECT_TRUE(c.conn_addr_fixed());
  EXPECT_EQ(c.conn_type(), 2);
  EXPECT_EQ(c.logo(), "logo.png");
  ASSERT_EQ(c.conn_addr_size(), 1);
  EXPECT_EQ(c.conn_addr(0).address().at("tdAddr"), "tcp://127.0.0.1:1");
  EXPECT_EQ(c.conn_conf().at("front"), "sim");
  const core::api::Property& p = c.conn_properties().at("acl_cmd");
  EXPECT_EQ(p.val(), "fake-adapter");
  EXPECT_EQ(p.index(), 3);
  EXPECT_TRUE(p.visible());
}

// Each case is one line of TOML, with the expected outcome and the channel id it should give. A
// text can decode and still leave the id empty, as channel_id does: the key is ignored, not
// refused.
TEST(ChannelTomlTest, KeysAndTypes) {
  struct Case {
    std::string label;
    std::string text;
    bool ok;
    std::string want_id;
  };
  // 4294967296 is 2^32, one more than the largest unsigned 32-bit value, so it must fail rather
  // than wrap to 0.
  const Case cases[] = {
      {"lower case key", "channelid = \"x\"", true, "x"},
      {"upper case key", "CHANNELID = \"x\"", true, "x"},
      {"schema name is ignored", "channel_id = \"x\"", true, ""},
      {"wrong type", "Mode = \"one\"", false, ""},
      {"beyond 32 bits", "Mode = 4294967296", false, ""},
      {"array of wrong items", "SecTypes = [\"a\"]", false, ""},
      {"not toml", "ChannelId = ", false, ""},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeChannelToml(c.text);
    EXPECT_EQ(decoded.ok(), c.ok) << c.label;
    if (decoded.ok()) { EXPECT_EQ(decoded->channel_id(), c.want_id) << c.label; }
  }
}

class BuilderTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time apart. The directory
  // is removed first because an earlier run with the same id may have left files that Load would
  // pick up.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tgw-channels-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // text is in the file before Load reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  std::filesystem::path dir_;
};

// a.toml and b.toml both describe "c", and b.toml wins because it is read later. c.toml fails on
// its Mode, so "bad" never enters the table, and e.txt has the wrong extension. That leaves "c"
// and "d", hence the size of 2.
TEST_F(BuilderTest, FolderLoadsInNameOrderAndSkipsBadFiles) {
  Write("a.toml", "ChannelId = \"c\"\nTitle = \"from a\"\n");
  Write("b.toml", "ChannelId = \"c\"\nTitle = \"from b\"\n");
  Write("c.toml", "ChannelId = \"bad\"\nMode = \"x\"\n");
  Write("d.toml", "ChannelId = \"d\"\nMode = 2\n");
  Write("e.txt", "ChannelId = \"e\"\n");
  AccountChannelBuilder builder({.source = kChannelSourceFolder, .address = dir_.string()});
  EXPECT_TRUE(builder.Load().ok());  // the last file decoded
  ASSERT_NE(builder.Find("c"), nullptr);
  EXPECT_EQ(builder.Find("c")->title(), "from b");
  EXPECT_NE(builder.Find("d"), nullptr);
  EXPECT_EQ(builder.Find("bad"), nullptr);
  EXPECT_EQ(builder.Find("e"), nullptr);
  EXPECT_EQ(builder.SupportedChannels().size(), 2u);
}

// A missing folder and an unknown source number both count as success with nothing loaded, while
// an online source that can't be reached, or has an empty address, is an error.
TEST_F(BuilderTest, MissingFolderAndOtherSources) {
  AccountChannelBuilder missing({.source = kChannelSourceFolder, .address = (dir_ / "none").string()});
  EXPECT_TRUE(missing.Load().ok());
  EXPECT_TRUE(missing.SupportedChannels().empty());
  AccountChannelBuilder none({.source = 5, .address = dir_.string()});
  EXPECT_TRUE(none.Load().ok());
  // The online source without a reachable service fails within its deadline and loads nothing.
  AccountChannelBuilder online({.source = kChannelSourceOnline, .address = "127.0.0.1:1",
                                .online_deadline = std::chrono::milliseconds(500)});
  EXPECT_FALSE(online.Load().ok());
  EXPECT_TRUE(online.SupportedChannels().empty());
  AccountChannelBuilder empty({.source = kChannelSourceOnline, .address = ""});
  EXPECT_FALSE(empty.Load().ok());
}

// Covers three outcomes in turn: a mode with a factory, a mode without one, and a channel id that
// has no description.
TEST_F(BuilderTest, BuildsByMode) {
  AccountChannelBuilder builder({.source = 0, .rpc_port = "5555"});
  testing::ScriptedChannels scripted;
  builder.SetFactory(kModeLocal, scripted.Factory());
  core::api::AccountChannel local;
  local.set_channel_id("local");
  local.set_mode(kModeLocal);
  local.set_conn_addr_fixed(true);
  (*local.add_conn_addr()->mutable_address())["tdAddr"] = "fixed";
  builder.AddDescription(local);
  core::api::AccountChannel remote;
  remote.set_channel_id("remote");
  remote.set_mode(kModeRemote);
  builder.AddDescription(remote);

  core::api::AccountConnection connection;
  connection.mutable_account()->set_account_id("a1");
  connection.set_channel_id("local");
  (*connection.add_conn_addr()->mutable_address())["tdAddr"] = "own";
  auto channel = builder.BuildChannel(connection);
  // Must hold before the next line dereferences it. The pointer comparison then shows that the
  // builder hands back the factory's own object, not a wrapper or a second channel.
  ASSERT_NE(scripted.For("a1"), nullptr);
  EXPECT_EQ(channel.get(), scripted.For("a1").get());

  // No factory for remote yet: a channel without broker on the description.
  connection.set_channel_id("remote");
  auto base = builder.BuildChannel(connection);
  EXPECT_EQ(base->GetChannel().channel_id(), "remote");
  EXPECT_EQ(base->GetChannelStatus().state(), 5);

  // An unknown channel id: a base channel whose description holds only that id.
  connection.set_channel_id("nowhere");
  auto bare = builder.BuildChannel(connection);
  EXPECT_EQ(bare->GetChannel().channel_id(), "nowhere");
  // 0 is the protobuf default: only the id was filled in, so no mode was set.
  EXPECT_EQ(bare->GetChannel().mode(), 0);
  ChannelContext ctx;
  trade::api::LoginReq login;
  login.set_account_id("a1");
  auto rsp = bare->Login(ctx, login);
  // The call itself succeeds even on a base channel; the outcome is in the reply's status, which
  // has the same state 5 as the channel status above.
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp->status().status().state(), 5);
  auto status = bare->GetAccountStatus(ctx, trade::api::GetAccountStatusReq());
  EXPECT_EQ(status->status().state(), 3);
  auto algo = bare->PlaceAlgoOrders(ctx, core::api::AlgoOrders());
  ASSERT_FALSE(algo.ok());
  // Pins the exact text. It begins with channel_local although this channel's id is "nowhere", so
  // the prefix does not come from the id.
  EXPECT_EQ(algo.status().message(), "channel_local 不支持算法单");
}

// With only rpc_addr present the fallback gives "b"; once rpcAddr is there too, it wins and gives
// "a".
TEST(FirstAddressEntryTest, FallsBack) {
  std::vector<core::api::ConnectionAddress> addresses(1);
  (*addresses[0].mutable_address())["rpc_addr"] = "b";
  EXPECT_EQ(FirstAddressEntry(addresses, "rpcAddr", "rpc_addr"), "b");
  (*addresses[0].mutable_address())["rpcAddr"] = "a";
  EXPECT_EQ(FirstAddressEntry(addresses, "rpcAddr", "rpc_addr"), "a");
  EXPECT_EQ(FirstAddressEntry({}, "rpcAddr", "rpc_addr"), "");
}

// The scheme matches with either capitalisation and needs the space after it. Everything behind
// that space is the token, further spaces included.
TEST(BearerTokenTest, Forms) {
  EXPECT_EQ(BearerTokenOf("bearer abc"), "abc");
  EXPECT_EQ(BearerTokenOf("Bearer abc def"), "abc def");
  EXPECT_EQ(BearerTokenOf("basic abc"), "");
  EXPECT_EQ(BearerTokenOf("bearerabc"), "");
}

}  // namespace
}  // namespace yv::tradegw
