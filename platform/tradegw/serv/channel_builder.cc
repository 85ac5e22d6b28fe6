/*
 * Keeps the descriptions of the known channels by channel id and builds an account's trading
 * channel from them. Load fills the store from a folder of TOML files or from a remote service;
 * the TOML is decoded into the protobuf message by reflection, so a new field of a supported type
 * needs no code here. BuildChannel then looks up the description, picks the factory registered for
 * its mode and hands it the connection and addresses. Where a description, a mode or a factory is
 * lacking, the account gets a BaseChannel, so the caller has a channel object in each case.
 */
#include "platform/tradegw/serv/channel_builder.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <toml++/toml.h>

#include "channel.service.grpc.pb.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/util/text.h"

namespace yv::tradegw {

namespace {

namespace pb = google::protobuf;

// "channel_id" -> "ChannelId".
std::string CamelName(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Raises the first letter and the one after each underscore: "conn_addr_fixed" gives
    // "ConnAddrFixed". The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// Tries the exact spelling over all fields before ignoring case, so an exact match wins wherever
// its field stands. "ChannelId" is found by the first loop, "channelid" by the second; null means
// that no field fits.
const pb::FieldDescriptor* FieldForKey(const pb::Descriptor* type, std::string_view key) {
  for (int i = 0; i < type->field_count(); ++i) {
    if (CamelName(type->field(i)->name()) == key) return type->field(i);
  }
  for (int i = 0; i < type->field_count(); ++i) {
    if (EqualsIgnoreCase(CamelName(type->field(i)->name()), key)) return type->field(i);
  }
  return nullptr;
}

Status TypeError(std::string_view key, std::string_view want) {
  return Status::InvalidArgument("key " + std::string(key) + ": expected " + std::string(want));
}

// Declared ahead because the decoding is recursive: a table holds single values, and a single
// value may itself be a table.
Status DecodeTable(const toml::table& table, pb::Message& message);

// One value of `field` (not a map entry, not a repeated container): a scalar or a message.
Status DecodeSingle(std::string_view key, const toml::node& node, const pb::FieldDescriptor* field,
                    pb::Message& message, bool repeated) {
  const pb::Reflection* r = message.GetReflection();
  // `repeated` chooses between appending an element and setting the field. Node types are matched
  // strictly, so a quoted number is refused for an integer field.
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      const auto* v = node.as_string();
      if (v == nullptr) return TypeError(key, "a string");
      repeated ? r->AddString(&message, field, v->get()) : r->SetString(&message, field, v->get());
      return Status();
    }
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const auto* v = node.as_integer();
      if (v == nullptr) return TypeError(key, "an integer");
      const int64_t value = v->get();
      // TOML integers have 64 bits. Without this check the casts below would change a value such
      // as 2147483648, which is one above the largest int32.
      if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return Status::InvalidArgument("key " + std::string(key) + ": " + std::to_string(value) +
                                       " does not fit a 32-bit integer");
      }
      // Enumerations are written in the file as numbers; a name has already failed the integer
      // check above.
      if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
        repeated ? r->AddEnumValue(&message, field, static_cast<int>(value))
                 : r->SetEnumValue(&message, field, static_cast<int>(value));
      } else {
        repeated ? r->AddInt32(&message, field, static_cast<int32_t>(value))
                 : r->SetInt32(&message, field, static_cast<int32_t>(value));
      }
      return Status();
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      const auto* v = node.as_integer();
      if (v == nullptr) return TypeError(key, "an integer");
      repeated ? r->AddInt64(&message, field, v->get()) : r->SetInt64(&message, field, v->get());
      return Status();
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      const auto* v = node.as_boolean();
      if (v == nullptr) return TypeError(key, "a boolean");
      repeated ? r->AddBool(&message, field, v->get()) : r->SetBool(&message, field, v->get());
      return Status();
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double value = 0;
      if (const auto* f = node.as_floating_point()) {
        value = f->get();
      } else if (const auto* i = node.as_integer()) {
        value = static_cast<double>(i->get());
      } else {
        return TypeError(key, "a number");
      }
      repeated ? r->AddDouble(&message, field, value) : r->SetDouble(&message, field, value);
      return Status();
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const auto* t = node.as_table();
      if (t == nullptr) return TypeError(key, "a table");
      // The element is added before it is decoded, so a failure leaves it half filled; that does
      // no harm, as DecodeChannelToml drops the whole message on an error.
      pb::Message* sub = repeated ? r->AddMessage(&message, field) : r->MutableMessage(&message, field);
      return DecodeTable(*t, *sub);
    }
    // Unsigned and float fields end here. Such a key fails the decoding, whereas a key that
    // matches no field is skipped.
    default:
      return Status::InvalidArgument("key " + std::string(key) + ": a field of an unsupported type");
  }
}

// Reflection sees a map as a repeated field of entry messages with a key and a value, so each TOML
// pair becomes one entry. The key is set as a string, hence the field must be a map with string
// keys.
Status DecodeMap(std::string_view key, const toml::node& node, const pb::FieldDescriptor* field, pb::Message& message) {
  const auto* table = node.as_table();
  if (table == nullptr) return TypeError(key, "a table");
  const pb::Descriptor* entry_type = field->message_type();
  const pb::FieldDescriptor* key_field = entry_type->map_key();
  const pb::FieldDescriptor* value_field = entry_type->map_value();
  const pb::Reflection* r = message.GetReflection();
  for (const auto& [entry_key, value] : *table) {
    pb::Message* entry = r->AddMessage(&message, field);
    entry->GetReflection()->SetString(entry, key_field, std::string(entry_key.str()));
    if (Status s = DecodeSingle(entry_key.str(), value, value_field, *entry, false); !s.ok()) return s;
  }
  return Status();
}

Status DecodeTable(const toml::table& table, pb::Message& message) {
  for (const auto& [toml_key, node] : table) {
    const std::string_view key = toml_key.str();
    const pb::FieldDescriptor* field = FieldForKey(message.GetDescriptor(), key);
    // Unknown keys are passed over, so a file may hold settings that the message has no field for.
    if (field == nullptr) continue;
    Status s;
    // Must be asked before is_repeated, which is also true for a map field.
    if (field->is_map()) {
      s = DecodeMap(key, node, field, message);
    } else if (field->is_repeated()) {
      const auto* array = node.as_array();
      if (array == nullptr) return TypeError(key, "an array");
      // Two keys that differ just in case reach the same field; clearing makes the later array
      // replace the earlier one instead of extending it.
      message.GetReflection()->ClearField(&message, field);
      for (const toml::node& item : *array) {
        s = DecodeSingle(key, item, field, message, true);
        if (!s.ok()) break;
      }
    } else {
      s = DecodeSingle(key, node, field, message, false);
    }
    if (!s.ok()) return s;
  }
  return Status();
}

}  // namespace

Result<core::api::AccountChannel> DecodeChannelToml(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return Status::InvalidArgument(out.str());
  }
  core::api::AccountChannel channel;
  if (Status s = DecodeTable(table, channel); !s.ok()) return s;
  return channel;
}

// Looks at the first address alone. An entry under `key` that is present but empty counts as
// missing, so "" there and "x" under the fallback key give "x"; with neither, the result is empty.
std::string FirstAddressEntry(const std::vector<core::api::ConnectionAddress>& addresses, std::string_view key,
                              std::string_view fallback_key) {
  if (addresses.empty()) return {};
  const auto& map = addresses.front().address();
  auto it = map.find(std::string(key));
  if (it != map.end() && !it->second.empty()) return it->second;
  it = map.find(std::string(fallback_key));
  return it != map.end() ? it->second : std::string();
}

AccountChannelBuilder::AccountChannelBuilder(ChannelBuilderSettings settings) : settings_(std::move(settings)) {}

// A source that is neither of the two loads nothing and is still a success.
Status AccountChannelBuilder::Load() {
  if (settings_.source == kChannelSourceOnline) return LoadFromOnline(settings_.address);
  if (settings_.source == kChannelSourceFolder) return LoadFromFolder(settings_.address);
  return Status();
}

void AccountChannelBuilder::AddDescription(core::api::AccountChannel description) {
  // Copied before the description is moved away, as it is needed as the key. Replacing an entry
  // swaps the pointer, so holders of the old description keep it unchanged.
  const std::string id = description.channel_id();
  channels_[id] = std::make_shared<const core::api::AccountChannel>(std::move(description));
}

Status AccountChannelBuilder::LoadFromFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  const Logger& log = settings_.logger;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() == ".toml" && it->is_regular_file(ec)) files.push_back(path);
  }
  // Directory order is unspecified; sorting makes it predictable which file wins when two carry
  // the same channel id: the later name.
  std::sort(files.begin(), files.end());
  Status last;
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The stream tests false when the file could not be opened; that error then takes the same
    // road as a decoding error: logged with the file's name and the file skipped.
    Result<core::api::AccountChannel> decoded =
        in ? DecodeChannelToml(text.str()) : Result<core::api::AccountChannel>(Status::IoError("read " + path.string()));
    if (!decoded.ok()) {
      last = Status::InvalidArgument(path.filename().string() + ": " + decoded.status().message());
      log.Error("Wrong channel config", {ErrorField(last)});
      continue;
    }
    // A good file clears an earlier error, so the returned status is that of the last file by
    // name: a bad a.toml followed by a good b.toml gives success, the reverse an error. Good files
    // are stored either way.
    last = Status();
    // Has to come before AddDescription, which replaces the entry and would leave no old one to
    // log.
    if (auto existing = channels_.find(decoded->channel_id()); existing != channels_.end()) {
      log.Warn("Channel Id conflicted, will override existing one",
               {{"existed channel", rpc::MaskedDebugText(*existing->second)},
                {"new channel", rpc::MaskedDebugText(*decoded)}});
    }
    AddDescription(std::move(decoded).value());
  }
  std::error_code abs_ec;
  const std::string absolute = fs::absolute(folder, abs_ec).string();
  if (last.ok()) {
    log.Debug("Load channels from config", {{"from path", absolute}});
  } else {
    log.Debug("Load channels from config", {{"from path", absolute}, ErrorField(last)});
  }
  return last;
}

Status AccountChannelBuilder::LoadFromOnline(const std::string& address) {
  const Logger& log = settings_.logger;
  Status error;
  int received = 0;
  if (address.empty()) {
    error = Status::Unavailable("no address of the channel resource service");
  } else {
    grpc::ChannelArguments args;
    // Caps the wait between reconnection attempts at 120 seconds.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    auto stub = trade::api::AccountChannelService::NewStub(channel);
    grpc::ClientContext context;
    // The call blocks, and without a deadline gRPC would let it wait without limit on a silent
    // server.
    context.set_deadline(std::chrono::system_clock::now() + settings_.online_deadline);
    core::api::AccountChannels answer;
    const grpc::Status status = stub->GetAllAccountChannels(&context, trade::api::GetAllAccountChannelsReq(), &answer);
    if (status.ok()) {
      // Received descriptions replace stored ones of the same id, while ids not in the answer
      // stay. On a failed call the store is left as it was.
      for (core::api::AccountChannel& description : *answer.mutable_data()) {
        description.DiscardUnknownFields();
        AddDescription(std::move(description));
        ++received;
      }
    } else {
      error = Status::Unavailable(status.error_message());
    }
  }
  if (error.ok()) {
    log.Debug("Load channels from online", {{"from path", address}, {"channels", received}});
  } else {
    log.Error("Load channels from online", {{"from path", address}, {"channels", received}, ErrorField(error)});
  }
  return error;
}

// Registering a mode again replaces its factory; an empty one counts as none when a channel is
// built.
void AccountChannelBuilder::SetFactory(int32_t mode, ChannelFactory factory) { factories_[mode] = std::move(factory); }

std::vector<core::api::AccountChannel> AccountChannelBuilder::SupportedChannels() const {
  std::vector<core::api::AccountChannel> out;
  out.reserve(channels_.size());
  for (const auto& [id, description] : channels_) out.push_back(*description);
  return out;
}

// The shared pointer keeps the description alive for its holder even after a later load replaces
// it.
std::shared_ptr<const core::api::AccountChannel> AccountChannelBuilder::Find(const std::string& channel_id) const {
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<TradingChannel> AccountChannelBuilder::BuildChannel(
    const core::api::AccountConnection& connection) const {
  std::shared_ptr<const core::api::AccountChannel> description = Find(connection.channel_id());
  if (!description) {
    // The account still gets a channel for an unknown id, with a description that holds nothing
    // but that id.
    core::api::AccountChannel bare;
    bare.set_channel_id(connection.channel_id());
    return std::make_shared<BaseChannel>(std::make_shared<const core::api::AccountChannel>(std::move(bare)),
                                         settings_.logger);
  }
  const int32_t mode = description->mode();
  // Another mode gets a BaseChannel silently; the warning below is for a known mode that has no
  // factory.
  if (mode != kModeLocal && mode != kModeRemote && mode != kModeRemoteShared) {
    return std::make_shared<BaseChannel>(description, settings_.logger);
  }
  auto factory = factories_.find(mode);
  if (factory == factories_.end() || !factory->second) {
    settings_.logger.Warn("channel mode not available, the account gets a channel without broker",
                          {{"account id", connection.account().account_id()},
                           {"channel id", connection.channel_id()},
                           {"mode", mode}});
    return std::make_shared<BaseChannel>(description, settings_.logger);
  }
  ChannelBuildArgs args;
  args.description = description;
  args.connection = connection;
  // The flag alone decides, with no merging: a fixed description without addresses yields an empty
  // list even if the connection carries some.
  const auto& source = description->conn_addr_fixed() ? description->conn_addr() : connection.conn_addr();
  args.addresses.assign(source.begin(), source.end());
  args.rpc_port = settings_.rpc_port;
  std::shared_ptr<TradingChannel> channel = factory->second(args);
  // A factory may decline by returning null; the fallback keeps the result non-null.
  return channel ? channel : std::make_shared<BaseChannel>(description, settings_.logger);
}

}  // namespace yv::tradegw
