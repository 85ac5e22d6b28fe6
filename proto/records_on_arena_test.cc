// Records on an arena, handled by the protobuf library's own code. Our generated classes are compiled
// here while the library (its reflection, its parser of dynamic messages, its comparison, an arena's
// clean-up) is compiled apart: both must lay every message out alike, map fields included. A build whose
// headers disagree with the library (protobuf's map_field.h under ThreadSanitizer, unless the build reads it
// as the library was built) crashes or fails here. The ThreadSanitizer stage of scripts/test.sh runs it too.

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "account.pb.h"
#include "trade.service.pb.h"

namespace core::api {
namespace {

using google::protobuf::Arena;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr int kDepth = 3;  // nested records filled this deep (some types contain themselves)

void Fill(Message& message, int depth);

// Sets (or adds, for a repeated field) the `index`-th sample value of `field`.
void SetValue(Message& message, const FieldDescriptor& field, int index, int depth) {
  const Reflection& r = *message.GetReflection();
  const bool repeated = field.is_repeated();
  const std::string text = (field.is_map() ? "k" : "v") + std::to_string(index) + std::string(30, 'x');
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      repeated ? r.AddInt32(&message, &field, index + 1) : r.SetInt32(&message, &field, index + 1);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      repeated ? r.AddInt64(&message, &field, index + 7) : r.SetInt64(&message, &field, index + 7);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      repeated ? r.AddUInt32(&message, &field, index + 2) : r.SetUInt32(&message, &field, index + 2);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      repeated ? r.AddUInt64(&message, &field, index + 3) : r.SetUInt64(&message, &field, index + 3);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      repeated ? r.AddDouble(&message, &field, index + 0.5) : r.SetDouble(&message, &field, index + 0.5);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      repeated ? r.AddFloat(&message, &field, index + 0.25f) : r.SetFloat(&message, &field, index + 0.25f);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      repeated ? r.AddBool(&message, &field, index % 2 == 0) : r.SetBool(&message, &field, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = field.enum_type()->value(index % field.enum_type()->value_count())->number();
      repeated ? r.AddEnumValue(&message, &field, number) : r.SetEnumValue(&message, &field, number);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      repeated ? r.AddString(&message, &field, text) : r.SetString(&message, &field, text);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = repeated ? r.AddMessage(&message, &field) : r.MutableMessage(&message, &field);
      if (field.is_map()) {  // an entry: key, then value
        SetValue(*sub, *field.message_type()->map_key(), index, depth);
        SetValue(*sub, *field.message_type()->map_value(), index, depth);
      } else {
        Fill(*sub, depth + 1);
      }
      break;
    }
  }
}

// Every field of `message` set through the library's reflection; repeated and map fields get two values
// (distinct keys).
void Fill(Message& message, int depth) {
  if (depth >= kDepth) return;
  const Descriptor& type = *message.GetDescriptor();
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    for (int n = 0; n < (field.is_repeated() ? 2 : 1); ++n) SetValue(message, field, n, depth);
  }
}

std::string Deterministic(const Message& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream out(&stream);
  out.SetSerializationDeterministic(true);
  EXPECT_TRUE(message.SerializeToCodedStream(&out)) << message.GetTypeName();
  out.Trim();
  return bytes;
}

bool HasMapField(const Descriptor& type) {
  for (int i = 0; i < type.field_count(); ++i) {
    if (type.field(i)->is_map()) return true;
  }
  return false;
}

// Of `type` and the types nested in it, those with a map field of their own.
void CollectWithMaps(const Descriptor& type, std::vector<const Descriptor*>& found) {
  if (type.options().map_entry()) return;
  if (HasMapField(type)) found.push_back(&type);
  for (int i = 0; i < type.nested_type_count(); ++i) CollectWithMaps(*type.nested_type(i), found);
}

std::vector<const Descriptor*> TypesWithMaps() {
  std::vector<const Descriptor*> found;
  std::vector<std::string> files;
  const std::string list = YV_PROTO_FILES;  // the build's schemas, separated by commas
  for (size_t start = 0, end; start <= list.size(); start = end + 1) {
    end = std::min(list.find(',', start), list.size());
    files.push_back(list.substr(start, end - start));
  }
  files.push_back("google/protobuf/struct.proto");  // the library's own generated messages with a map
  for (const std::string& name : files) {
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(file, nullptr) << name;
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) CollectWithMaps(*file->message_type(i), found);
  }
  return found;
}

// Each record type with a map field, filled on an arena through reflection, serialised, parsed back by the
// generated code and by the library's dynamic messages (laid out by the library itself), copied both ways
// between them and compared by the library: every path must give the same bytes, and the arenas' clean-up
// must find the maps where the generated code put them.
TEST(RecordsOnArenaTest, RecordsWithMapFieldsAgreeWithTheLibrary) {
  const std::vector<const Descriptor*> types = TypesWithMaps();
  ASSERT_GT(types.size(), 10u);
  google::protobuf::DynamicMessageFactory dynamic_factory;
  for (const Descriptor* type : types) {
    SCOPED_TRACE(type->full_name());
    const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr);
    Arena arena;
    Message* filled = prototype->New(&arena);
    Fill(*filled, 0);
    const std::string bytes = Deterministic(*filled);
    ASSERT_FALSE(bytes.empty());

    Arena other_arena;
    Message* parsed = prototype->New(&other_arena);
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_EQ(Deterministic(*parsed), bytes);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*filled, *parsed));

    Message* dynamic = dynamic_factory.GetPrototype(type)->New(&arena);
    ASSERT_TRUE(dynamic->ParseFromString(bytes));
    EXPECT_EQ(Deterministic(*dynamic), bytes);
    Message* from_dynamic = prototype->New(&other_arena);  // the library's reflection writes our maps
    from_dynamic->CopyFrom(*dynamic);
    EXPECT_EQ(Deterministic(*from_dynamic), bytes);
    std::unique_ptr<Message> to_dynamic(dynamic_factory.GetPrototype(type)->New());  // and reads them
    to_dynamic->CopyFrom(*parsed);
    EXPECT_EQ(Deterministic(*to_dynamic), bytes);

    filled->GetReflection()->Swap(filled, from_dynamic);  // across arenas: copies through reflection
    EXPECT_EQ(Deterministic(*filled), bytes);
    EXPECT_GT(filled->SpaceUsedLong(), prototype->SpaceUsedLong());
    parsed->Clear();
    EXPECT_EQ(parsed->ByteSizeLong(), 0u);
  }
}

// The gateway's records by their own accessors: what the generated code stores, the library reads, and the
// other way round.
TEST(RecordsOnArenaTest, GatewayRecordsKeepTheirMapsOnAnArena) {
  Arena arena;
  auto* batch = Arena::CreateMessage<Orders>(&arena);
  (*batch->mutable_properties())["channel"] = "ctp";
  batch->add_data()->set_cl_ord_id("c1");
  auto* login = Arena::CreateMessage<trade::api::LoginReq>(&arena);
  (*login->mutable_properties())["front"] = "tcp://127.0.0.1:1";

  Orders copy;
  copy.CopyFrom(static_cast<const Message&>(*batch));
  EXPECT_EQ(copy.properties().at("channel"), "ctp");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copy, *batch));

  const FieldDescriptor* properties = Orders::descriptor()->FindFieldByName("properties");
  Message* entry = batch->GetReflection()->AddMessage(batch, properties);
  entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_key(), "route");
  entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_value(), "fast");
  EXPECT_EQ(batch->properties().size(), 2u);
  EXPECT_EQ(batch->properties().at("route"), "fast");
  EXPECT_EQ(login->GetReflection()->FieldSize(*login, login->GetDescriptor()->FindFieldByName("properties")), 1);
}

}  // namespace
}  // namespace core::api
