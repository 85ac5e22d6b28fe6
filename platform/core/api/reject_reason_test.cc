/*
 * Compares the reject text table with the generated enumeration, entry by entry, and then with
 * literal texts and byte counts. Together the tests tie the table to the schema: a value added,
 * removed or reordered on one side only breaks the first test.
 */
#include "platform/core/api/reject_reason.h"

#include <gtest/gtest.h>

#include "account.pb.h"

namespace core::api {
namespace {

TEST(OrderRejectReasonTextTest, OneEntryPerValueInDeclarationOrder) {
  const google::protobuf::EnumDescriptor* type = OrderRejectReason_descriptor();
  const auto texts = OrderRejectReasonTexts();
  // Must be an ASSERT: the loop below indexes texts by the enumeration's count, so it may run only
  // when the sizes agree.
  ASSERT_EQ(texts.size(), static_cast<size_t>(type->value_count()));
  for (int i = 0; i < type->value_count(); ++i) {
    EXPECT_EQ(texts[i].reason, type->value(i)->number()) << "position " << i;
    EXPECT_FALSE(texts[i].text.empty()) << type->value(i)->name();
  }
}

TEST(OrderRejectReasonTextTest, TextsByteForByte) {
  struct Case {
    int32_t reason;
    std::string_view text;
    size_t bytes;
  };
  // Byte counts follow from UTF-8, three bytes for each Chinese character and one for ASCII:
  // reason 4 has five Chinese characters plus "ID", 5 * 3 + 2 = 17.
  const Case cases[] = {
      {0, "未知原因", 12},
      {1, "风控过滤", 12},
      {2, "资金不足", 12},
      {3, "仓位不足", 12},
      {4, "账户ID不正确", 17},
      {5, "策略ID不正确", 17},
      {6, "委托代码不正确", 21},
      {7, "委托量不正确", 18},
      {8, "委托价不正确", 18},
      {10, "交易账号被禁用", 21},
      {11, "交易账号未连接", 21},
      {12, "交易账号未登录", 21},
      {13, "非交易时段", 15},
      {14, "委托类型柜台不支持", 27},
      {17, "委托方式不支持", 21},
      {15, "流控限制", 12},
      {16, "委托代码不可交易(停牌/过期)", 39},
      {999, "内部错误", 12},
      {101, "委托已是最终状态\xEF\xBC\x8C不可撤销", 39},
      {102, "委托不存在", 15},
      {103, "柜台设置", 12},
      {104, "委托撤销中", 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrderRejectReasonText(c.reason), c.text) << "reason " << c.reason;
    EXPECT_EQ(OrderRejectReasonText(c.reason).size(), c.bytes) << "reason " << c.reason;
  }
}

TEST(OrderRejectReasonTextTest, AsciiAndFullWidthPunctuation) {
  const std::string_view suspended = OrderRejectReasonText(OrderRejectReason_SymbolSusppended);
  EXPECT_NE(suspended.find("(停牌/过期)"), std::string_view::npos);
  EXPECT_NE(OrderRejectReasonText(CancelOrderRejectReason_OrderFinalized).find("\xEF\xBC\x8C"), std::string_view::npos);
  EXPECT_NE(OrderRejectReasonText(OrderRejectReason_IllegalAccountId).find("ID"), std::string_view::npos);
}

TEST(OrderRejectReasonTextTest, UnknownReasonGivesEmptyText) {
  // The numbers sit at the edges of the held ranges: 100 and 105 around 101 to 104, 998 and 1000
  // around 999.
  for (int32_t reason : {9, 18, 100, 105, 998, 1000, -1}) {
    EXPECT_EQ(OrderRejectReasonText(reason), "") << "reason " << reason;
  }
}

}  // namespace
}  // namespace core::api
