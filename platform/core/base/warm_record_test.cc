/*
 * Checks that records and messages kept on pooled arenas hold their contents through sharing,
 * moving and growth past the first block, and that what is taken out of them no longer depends on
 * the arena. GetArena tells the two apart: it is null for a message that lives on no arena.
 */
#include "platform/core/base/warm_record.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "account.pb.h"
#include "platform/core/base/account_base.h"

namespace core::base {
namespace {

// `detail_bytes` sets the size of the record through its reject text. The account name is long
// enough that the standard library keeps its characters on the heap.
core::api::Order SampleOrder(const std::string& cl_ord_id, size_t detail_bytes) {
  core::api::Order order;
  order.set_account_id("a1");
  order.set_account_name("an account name past the inline capacity");
  order.set_cl_ord_id(cl_ord_id);
  order.set_symbol("SHFE.rb2410");
  order.set_volume(3);
  order.set_price(3180.5);
  order.set_ord_rej_reason_detail(std::string(detail_bytes, 'x'));
  order.mutable_created_at()->set_seconds(1700000000);
  order.mutable_updated_at()->set_nanos(5);
  return order;
}

TEST(WarmRecordTest, SharedRecordsHoldTheirValueWhateverItsSize) {
  // A usual order fits the record's first block; a long reject text continues in further blocks.
  for (size_t detail : {size_t{0}, size_t{40}, size_t{600}, size_t{20000}}) {
    // The source is kept and a temporary copy is moved into the record, so there is still
    // something to compare with.
    const core::api::Order source = SampleOrder("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", detail);
    std::shared_ptr<const core::api::Order> record = MakeSharedRecord(core::api::Order(source));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*record, source)) << detail;
    std::shared_ptr<const core::api::Order> other = record;
    // The second pointer must keep the whole allocation alive, arena included, after the first has
    // let go.
    record.reset();
    EXPECT_EQ(other->ord_rej_reason_detail().size(), detail);
  }
  EXPECT_EQ(*MakeSharedRecord(std::string(100, 'y')), std::string(100, 'y'));  // not a message
}

// What a table hands out is a plain copy: callers move it, change it, keep it past the record.
TEST(WarmRecordTest, CopiesOutOfATableAreOnNoArena) {
  OrderMap intraday;
  OrderMap unfinished;
  auto record = MakeSharedRecord(SampleOrder("c1", 10));
  intraday.SetShared("c1", record);
  unfinished.SetShared("c1", record);
  EXPECT_NE(record->GetArena(), nullptr);
  // Drops the test's own reference, so the copy read below depends on what the table itself keeps.
  record.reset();
  EXPECT_TRUE(unfinished.Erase("c1"));
  std::optional<core::api::Order> copy = intraday.Get("c1");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->GetArena(), nullptr);
  EXPECT_TRUE(intraday.Update("c1", [](core::api::Order& order) { order.set_status(2); }));
  // The copy is changed and read after the table is emptied, which would fail if it still shared
  // storage with the table's record.
  intraday.Clear();
  copy->set_symbol("DCE.m2409");
  EXPECT_EQ(copy->cl_ord_id(), "c1");
}

TEST(WarmRecordTest, WarmMessagesMoveWithTheirContents) {
  WarmMessage<core::api::Orders> batch;
  // 300 orders need far more than the 512-byte starting block, so the message spans several blocks
  // when it is moved.
  for (int i = 0; i < 300; ++i) *batch->add_data() = SampleOrder("id-" + std::to_string(i), 30);
  EXPECT_NE(batch->GetArena(), nullptr);
  WarmMessage<core::api::Orders> moved(std::move(batch));
  WarmMessage<core::api::Orders> assigned;
  *assigned->add_data() = SampleOrder("gone", 0);
  // The target already holds an order, so the assignment has to release its old arena before
  // taking over the new one; "gone" must not be among the 300 that follow.
  assigned = std::move(moved);
  ASSERT_EQ(assigned->data_size(), 300);
  EXPECT_EQ(assigned->data(299).cl_ord_id(), "id-299");
  core::api::Order taken = std::move(*assigned->mutable_data(7));  // out of the arena: a copy
  EXPECT_EQ(taken.cl_ord_id(), "id-7");
  EXPECT_EQ(taken.GetArena(), nullptr);
}

}  // namespace
}  // namespace core::base
