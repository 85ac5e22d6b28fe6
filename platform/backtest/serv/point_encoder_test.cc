/*
 * Checks that PointEncoder gives, byte for byte, what protobuf's own serialisation gives for the
 * same point. Expected builds the full record, with the figures applied to a copy of each
 * position, and serialises it; Encoded takes the same inputs through Begin, AddPosition and
 * Finish. Records are filled by reflection, so a schema field that the encoder does not write
 * makes the two strings differ. The cases run in turn through one encoder, so a short point may
 * follow a longer one in the same buffer.
 */
#include "platform/backtest/serv/point_encoder.h"

#include <cmath>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

namespace yv::backtest {
namespace {

using core::api::Position;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using ::performance::api::IndicatorDuration;

// Sets every singular field of `m` but `skip` to a value other than its default, by the schema, so that a field
// added to the schema shows up here; times get `seconds` and `nanos` (negative ones too).
void SetEveryField(Message& m, int salt, const std::string& skip = {}) {
  const google::protobuf::Descriptor* descriptor = m.GetDescriptor();
  const google::protobuf::Reflection* reflection = m.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->name() == skip) continue;
    // The setters below take singular fields, so a repeated one has to be named in `skip`.
    // ASSERT_FALSE returns from this call alone; a caller carries on.
    ASSERT_FALSE(field->is_repeated()) << field->full_name();
    // Differs from field to field, so two swapped fields show: with salt 1 the first gets 101, the
    // second 102.
    const int v = salt * 100 + i + 1;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        reflection->SetInt32(&m, field, i % 2 == 0 ? -v : v);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        // The shift takes the value past 32 bits, so a writer that cut it to an int32 would be
        // caught.
        reflection->SetInt64(&m, field, i % 2 == 0 ? -(int64_t{v} << 33) : v);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // -0.0 equals 0 in a comparison but has its sign bit set, so it must still be written.
        reflection->SetDouble(&m, field, i % 3 == 0 ? -0.0 : v + 0.25);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        // 300 characters need a two-byte length, 3 need one.
        reflection->SetString(&m, field, std::string(i == 0 ? 300 : 3, static_cast<char>('a' + i % 26)));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Adding `i` to the salt gives two times in the same record different values.
        SetEveryField(*reflection->MutableMessage(&m, field), salt + i);
        break;
      default:
        ADD_FAILURE() << "a field of a kind the encoder does not write: " << field->full_name();
    }
  }
}

std::string Expected(IndicatorDuration point, const std::vector<Position>& records,
                     const std::vector<PointFigures>& figures) {
  // Finish does not read the point's own positions, so they must not count here either.
  point.clear_positions();
  for (size_t i = 0; i < records.size(); ++i) {
    Position* p = point.add_positions();
    *p = records[i];
    ApplyFigures(figures[i], *p);
  }
  return point.SerializeAsString();
}

std::string Encoded(PointEncoder& encoder, const IndicatorDuration& point, const std::vector<Position>& records,
                    const std::vector<PointFigures>& figures, RecordFields fields) {
  encoder.Begin();
  for (size_t i = 0; i < records.size(); ++i) {
    encoder.AddPosition(records[i], fields, figures[i]);
  }
  // Copied into a string because the view points into the encoder's buffer and ends with the next
  // Begin.
  return std::string(encoder.Finish(point));
}

Position WithUnknown(Position p, bool in_created_at) {
  // mutable_created_at also makes the time present when the record had none.
  Message* target = in_created_at ? static_cast<Message*>(p.mutable_created_at()) : &p;
  target->GetReflection()->MutableUnknownFields(target)->AddVarint(99, 7);
  return p;
}

TEST(PointEncoderTest, WritesWhatTheRecordsSerialisationWrites) {
  Position every;
  SetEveryField(every, 1);
  Position plain;
  plain.set_account_id("s1");
  plain.set_symbol("SHSE.600000");
  plain.set_side(1);
  *plain.mutable_created_at() = google::protobuf::Timestamp();  // present, zero
  Position long_texts = every;
  // Two length bytes reach 16383, so SetLength has to move this body one byte up.
  long_texts.set_symbol(std::string(20000, 'x'));  // a body past two bytes of length
  // With these the plain record's body is 4 + 13 + 2 + 3 = 22 bytes (account_id, symbol, side,
  // empty created_at), so its length takes one byte and SetLength moves the body down.
  const PointFigures zero{};
  const PointFigures figures{.volume = 300,
                             .volume_today = -2,
                             .available = 1LL << 40,
                             .available_today = 1,
                             .vwap = 10.5,
                             .amount = -0.0,
                             .price = 11.25,
                             .fpnl = -3.5,
                             .cost = 1e300};
  const PointFigures updated{.volume = 1, .fpnl = 2, .has_updated = true, .updated = Instant{-62135596800, 5}};
  // A present time of zero is still written, as a tag and a length of 0.
  const PointFigures updated_zero{.has_updated = true, .updated = Instant{0, 0}};

  IndicatorDuration bare;
  IndicatorDuration every_point;
  SetEveryField(every_point, 7, "positions");
  IndicatorDuration long_account = every_point;
  // 500 + 60 bytes exceed the 64 of head room, so Finish replaces that room with a longer head.
  long_account.set_account_id(std::string(500, 'a'));
  IndicatorDuration small_account = every_point;
  // 1 + 60 bytes fit the head room, so the head is copied in just before the positions.
  small_account.set_account_id("a");

  struct Case {
    const char* label;
    IndicatorDuration point;
    std::vector<Position> records;
    std::vector<PointFigures> figures;
    bool unknown = false;  // a record carries fields the schema does not know
  };
  const Case cases[] = {
      {"no positions", bare, {}, {}},
      {"every point field, no positions", every_point, {}, {}},
      {"a plain position", bare, {plain}, {figures}},
      {"zero figures", bare, {plain, every}, {zero, zero}},
      {"every field of position and point", every_point, {every, plain, every}, {figures, updated, updated_zero}},
      {"a body longer than 16 KiB", small_account, {long_texts, plain}, {updated, figures}},
      {"a long account_id", long_account, {every}, {figures}},
      {"unknown fields in a position", bare, {WithUnknown(every, false), plain}, {figures, figures}, true},
      {"unknown fields in its time", bare, {WithUnknown(plain, true), every}, {updated, zero}, true},
      {"an empty record", every_point, {Position()}, {zero}},
  };
  PointEncoder encoder;  // one encoder throughout, as a backtest uses it day after day
  for (const Case& c : cases) {
    const std::string expected = Expected(c.point, c.records, c.figures);
    EXPECT_EQ(Encoded(encoder, c.point, c.records, c.figures, RecordFields::kMaybeUnknown), expected) << c.label;
    // With kKnownOnly the encoder does not look for unknown fields and would leave them out, so
    // these cases cannot match.
    if (!c.unknown) {
      EXPECT_EQ(Encoded(encoder, c.point, c.records, c.figures, RecordFields::kKnownOnly), expected) << c.label;
    }
    IndicatorDuration decoded;
    EXPECT_TRUE(decoded.ParseFromString(expected)) << c.label;
  }
}

}  // namespace
}  // namespace yv::backtest
