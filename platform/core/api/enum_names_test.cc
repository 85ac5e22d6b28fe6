/*
 * Checks the number-to-name and name-to-number lookups against the generated schema enumerations,
 * through both the descriptor and the typed forms. The expected values are literals, so renaming
 * or renumbering one of these values in the schema fails here. The last test looks the
 * enumerations up by full name in the generated pool and pins the file positions of three of them.
 */
#include "platform/core/api/enum_names.h"

#include <gtest/gtest.h>

#include "account.pb.h"
#include "common.pb.h"

namespace core::api {
namespace {

// The tables mix held numbers with gaps and out-of-range ones: ExecType names 13 but not 2 or 3,
// so those two come back as decimal text. Value names carry no enclosing message name, hence
// "Mode_RemoteShare" for a nested enumeration.
TEST(EnumValueNameTest, NamesAndDecimalFallback) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int32_t number;
    std::string_view name;
  };
  const Case cases[] = {
      {OrderRejectReason_descriptor(), 9, "9"},
      {OrderRejectReason_descriptor(), 17, "OrderRejectReason_OrderStyleNotSupported"},
      {OrderRejectReason_descriptor(), 16, "OrderRejectReason_SymbolSusppended"},
      {OrderRejectReason_descriptor(), 104, "CancelOrderRejectReason_AlreadyInPendingCancel"},
      {OrderRejectReason_descriptor(), 999, "OrderRejectReason_Internal"},
      {OrderSide_descriptor(), 3, "3"},
      {OrderSide_descriptor(), 2, "OrderSide_Sell"},
      {PositionEffect_descriptor(), -1, "-1"},
      {PositionEffect_descriptor(), 4, "PositionEffect_CloseYesterday"},
      {ExecType_descriptor(), 2, "2"},
      {ExecType_descriptor(), 3, "3"},
      {ExecType_descriptor(), 13, "ExecType_Restated"},
      {ExecType_descriptor(), 14, "ExecType_PendingReplace"},
      {ExecType_descriptor(), 19, "ExecType_CancelRejected"},
      {OrderStatus_descriptor(), 13, "OrderStatus_AcceptedForBidding"},
      {OrderStatus_descriptor(), 14, "OrderStatus_PendingReplace"},
      {OrderStatus_descriptor(), 20, "20"},
      {OrderStyle_descriptor(), 2, "OrderStyle_Value"},
      {OrderStyle_descriptor(), INT32_MIN, "-2147483648"},
      {AccountChannel_Mode_descriptor(), 3, "Mode_RemoteShare"},
      {AccountChannel_Type_descriptor(), 2, "Type_Live"},
      {ConnectionStatus_State_descriptor(), 6, "State_ERROR"},
      {ConnectionStatus_State_descriptor(), 7, "7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnumValueName(*c.type, c.number), c.name) << c.type->full_name() << " " << c.number;
  }
}

TEST(EnumValueNameTest, TypedForms) {
  EXPECT_EQ(EnumValueName<OrderStyle>(OrderStyle_TargetPercent), "OrderStyle_TargetPercent");
  // Zero is an ordinary held number here and gives its name, not "0".
  EXPECT_EQ(EnumValueName<OrderSide>(0), "OrderSide_Unknown");
  EXPECT_EQ(EnumValueName<AccountChannel_Mode>(-7), "-7");
  // Comparing an optional with a plain number also fails when the optional is empty, so no
  // separate has_value check is needed.
  EXPECT_EQ(EnumValueNumber<OrderRejectReason>("OrderRejectReason_SymbolSusppended"), 16);
}

// A match needs the whole name byte for byte: the doubled "p" is how the schema spells it, so the
// single-p form, the lower-case form and the one with a trailing space all give nullopt. Digits
// are not parsed either, so "16" finds nothing although 16 is a held number.
TEST(EnumValueNumberTest, ExactNamesOnly) {
  struct Case {
    std::string_view name;
    std::optional<int32_t> number;
  };
  const Case cases[] = {
      {"OrderRejectReason_SymbolSusppended", 16},
      {"CancelOrderRejectReason_UnknownOrder", 102},
      {"OrderRejectReason_SymbolSuspended", std::nullopt},
      {"orderrejectreason_symbolsusppended", std::nullopt},
      {"OrderRejectReason_SymbolSusppended ", std::nullopt},
      {"16", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnumValueNumber(*OrderRejectReason_descriptor(), c.name), c.number) << c.name;
  }
}

TEST(EnumRegistryTest, FullNamesInThePool) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Nested enumerations are joined with a dot in the pool, while the C++ type uses an underscore:
  // AccountChannel.Mode against AccountChannel_Mode.
  for (const char* name :
       {"core.api.ExecType", "core.api.OrderStatus", "core.api.OrderRejectReason", "core.api.OrderSide",
        "core.api.OrderType", "core.api.OrderDuration", "core.api.OrderQualifier", "core.api.OrderStyle",
        "core.api.PositionSide", "core.api.PositionEffect", "core.api.CashPositionChangeReason",
        "core.api.AlgoOrderStatus", "core.api.AccountChannel.Mode", "core.api.AccountChannel.Type",
        "core.api.ConnectionStatus.State"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
  }
  // Top-level enumerations keep their place in the file: OrderRejectReason 2, OrderSide 3, PositionEffect 9.
  EXPECT_EQ(OrderRejectReason_descriptor()->index(), 2);
  // index() counts from zero among the file's top-level enumerations, so inserting one earlier in
  // account.proto shifts these numbers.
  EXPECT_EQ(OrderSide_descriptor()->index(), 3);
  EXPECT_EQ(PositionEffect_descriptor()->index(), 9);
  EXPECT_EQ(OrderRejectReason_descriptor()->file()->name(), "account.proto");
}

}  // namespace
}  // namespace core::api
