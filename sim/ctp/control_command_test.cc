/*
 * Checks the parser that turns one control line into a ControlCommand variant. The first test
 * feeds ParseControlCommand well-formed lines and reads back which alternative is held and what
 * its fields are. The second feeds it malformed lines and expects an InvalidArgument status in
 * place of a command.
 */
#include "sim/ctp/control_command.h"

#include <gtest/gtest.h>

namespace yv::ctp {
namespace {

TEST(ControlCommandTest, ParsesEveryCommand) {
  using Kind = FaultCommand::Kind;
  // std::get throws when the line parsed to another kind of command, so a wrong alternative fails
  // the test instead of yielding a stray field.
  auto fault = [](const char* line) { return std::get<FaultCommand>(ParseControlCommand(line).value()); };
  EXPECT_TRUE(std::holds_alternative<PingCommand>(ParseControlCommand("ping").value()));
  // Blanks around the word and a trailing carriage return must not matter.
  EXPECT_TRUE(std::holds_alternative<SessionsCommand>(ParseControlCommand(" sessions \r").value()));
  EXPECT_TRUE(std::holds_alternative<StatsCommand>(ParseControlCommand("stats").value()));
  PriceCommand price = std::get<PriceCommand>(ParseControlCommand("price SHFE.rb2405  3501.5").value());
  EXPECT_EQ(price.instrument, "SHFE.rb2405");
  EXPECT_EQ(price.price, 3501.5);
  EXPECT_EQ(std::get<DepthCommand>(ParseControlCommand("depth rb2405 0").value()).lots, 0);
  WalkCommand walk = std::get<WalkCommand>(ParseControlCommand("walk all off").value());
  EXPECT_EQ(walk.instrument, "all");
  EXPECT_FALSE(walk.on);
  LimitsCommand limits = std::get<LimitsCommand>(ParseControlCommand("limits query_rate=1 order_pending=0").value());
  EXPECT_EQ(limits.query_rate, 1);
  EXPECT_EQ(limits.order_pending, 0);
  // A limit the line does not name stays empty, which is distinct from order_pending=0 above, a
  // limit given as zero.
  EXPECT_FALSE(limits.query_pending.has_value());
  // -1 is accepted as a count here, while -2 is refused in the test below.
  EXPECT_EQ(fault("fault refuse_login -1").count, -1);
  EXPECT_EQ(fault("fault refuse_auth 2").kind, Kind::kRefuseAuth);
  EXPECT_EQ(fault("fault delay 250").count, 250);
  FaultCommand drop = fault("fault drop_after 3 partial");
  EXPECT_EQ(drop.kind, Kind::kDropAfter);
  EXPECT_EQ(drop.count, 3);
  EXPECT_TRUE(drop.partial);
  EXPECT_FALSE(fault("fault drop_after 0").partial);
  EXPECT_EQ(fault("fault refuse_connect 1.5").seconds, 1.5);
  EXPECT_EQ(fault("fault mute 2").kind, Kind::kMute);
  EXPECT_EQ(fault("fault insert_refusal private").route, RefusalRoute::kPrivate);
  EXPECT_EQ(fault("fault cancel_refusal both").route, RefusalRoute::kBoth);
  EXPECT_EQ(fault("fault clear").kind, Kind::kClear);
  EXPECT_EQ(std::get<DropCommand>(ParseControlCommand("drop u1").value()).user, "u1");
  // The user may be left out; the command then holds an empty one.
  EXPECT_EQ(std::get<DropCommand>(ParseControlCommand("drop").value()).user, "");
}

TEST(ControlCommandTest, RefusesMalformedLines) {
  // Each line breaks one rule: a missing or extra word, an unknown name, text where a number
  // belongs, or a number out of range. "inf" is here because common number parsers accept it.
  const char* cases[] = {
      "",
      "pong",
      "ping now",
      "price rb2405",
      "price rb2405 abc",
      "price rb2405 inf",
      "depth rb2405 -1",
      "walk rb2405 maybe",
      "limits query_rate",
      "limits speed=3",
      "limits order_rate=x",
      "fault",
      "fault refuse_login",
      "fault refuse_login -2",
      "fault delay -5",
      "fault drop_after 2 whole",
      "fault refuse_connect -1",
      "fault mute",
      "fault insert_refusal nowhere",
      "fault melt",
      "drop a b",
  };
  for (const char* line : cases) {
    Result<ControlCommand> c = ParseControlCommand(line);
    EXPECT_FALSE(c.ok()) << line;
    if (!c.ok()) {
      EXPECT_EQ(c.status().code(), StatusCode::kInvalidArgument) << line;
    }
  }
}

}  // namespace
}  // namespace yv::ctp
