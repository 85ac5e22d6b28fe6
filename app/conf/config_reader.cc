/*
 * Turns configuration text in one of several formats into a common ConfigNode tree, then binds
 * that tree to the Config record. The JSON, TOML and YAML parsers convert their library's tree
 * recursively under a depth limit and turn library exceptions into a Status. Binding walks the
 * record's field list, looks up each name in the tree without regard to case, lets an environment
 * variable replace a value the file holds, and converts by field type. Errors and warnings collect
 * in the Binder, so one run can report several mistakes. If there is any error, the caller's
 * record is left untouched.
 */
#include "app/conf/config_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "app/conf/config_fields.h"
#include "app/conf/hcl_reader.h"
#include "app/conf/properties_reader.h"
#include "platform/core/util/text.h"

namespace yv::conf {

// Takes the extension without its dot and ignores ASCII case, so "YML" selects YAML. An empty or
// unlisted extension gives no format.
std::optional<ConfigFormat> FormatForExtension(std::string_view ext) {
  const std::string e = ToLowerAscii(ext);
  if (e == "json") return ConfigFormat::kJson;
  if (e == "toml") return ConfigFormat::kToml;
  if (e == "yaml" || e == "yml") return ConfigFormat::kYaml;
  if (e == "properties" || e == "props" || e == "prop") return ConfigFormat::kProperties;
  if (e == "hcl") return ConfigFormat::kHcl;
  return std::nullopt;
}

namespace {

// Shared by the three tree converters below, so the message is the same whichever format was
// nested too far.
Status TooDeep() { return Status::InvalidArgument("nesting too deep"); }

// ---- JSON ----

Result<ConfigNode> FromJson(const nlohmann::ordered_json& j, int depth) {
  // The root has depth 0 and each table or list adds one. The limit bounds this recursion, and so
  // the stack it uses.
  if (depth > kMaxConfigDepth) return TooDeep();
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      ConfigNode n = ConfigNode::Table();
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto child = FromJson(it.value(), depth + 1);
        if (!child.ok()) return child;
        n.members.emplace_back(it.key(), std::move(child).value());
      }
      return n;
    }
    case nlohmann::ordered_json::value_t::array: {
      ConfigNode n = ConfigNode::List();
      for (const auto& item : j) {
        auto child = FromJson(item, depth + 1);
        if (!child.ok()) return child;
        n.items.push_back(std::move(child).value());
      }
      return n;
    }
    case nlohmann::ordered_json::value_t::string:
      return ConfigNode::String(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean:
      return ConfigNode::Bool(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return ConfigNode::Int(j.get<int64_t>());
    // The library stores non-negative integers as unsigned. Values up to INT64_MAX become an Int;
    // 9223372036854775808 is one too many and becomes a Float, which an integer field then refuses
    // as out of range.
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return ConfigNode::Int(static_cast<int64_t>(u));
      return ConfigNode::Float(static_cast<double>(u));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return ConfigNode::Float(j.get<double>());
    // A JSON null ends up here and later leaves its field at the zero value.
    default:
      return ConfigNode::Null();
  }
}

Result<ConfigNode> ParseJson(std::string_view text) {
  // The ordered variant keeps members as written, where the default json type sorts them by key.
  // Warnings about unknown keys therefore follow the order of the file.
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception& e) {
    // The library throws on malformed text; its message is passed on unchanged, and the loader
    // puts its own prefix in front.
    return Status::InvalidArgument(e.what());
  }
  return FromJson(j, 0);
}

// ---- TOML ----

Result<ConfigNode> FromToml(const toml::node& node, int depth) {
  if (depth > kMaxConfigDepth) return TooDeep();
  if (const toml::table* t = node.as_table()) {
    ConfigNode n = ConfigNode::Table();
    for (auto&& [key, value] : *t) {
      auto child = FromToml(value, depth + 1);
      if (!child.ok()) return child;
      n.members.emplace_back(std::string(key.str()), std::move(child).value());
    }
    return n;
  }
  if (const toml::array* a = node.as_array()) {
    ConfigNode n = ConfigNode::List();
    for (const toml::node& item : *a) {
      auto child = FromToml(item, depth + 1);
      if (!child.ok()) return child;
      n.items.push_back(std::move(child).value());
    }
    return n;
  }
  if (auto s = node.value<std::string>(); s && node.is_string()) return ConfigNode::String(*s);
  // The kind is tested before the value is taken because value<T>() may convert: asking for a
  // double alone would also accept an integer.
  if (node.is_boolean()) return ConfigNode::Bool(*node.value<bool>());
  if (node.is_integer()) return ConfigNode::Int(*node.value<int64_t>());
  if (node.is_floating_point()) return ConfigNode::Float(*node.value<double>());
  // Dates and times become their TOML text.
  std::ostringstream out;
  // The other kinds have returned by now, so what remains is a date, a time or both. The
  // compile-time test is needed because the lambda is instantiated for every node type, including
  // those not meant to be printed here.
  node.visit([&](auto&& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>) {
      out << v;
    }
  });
  return ConfigNode::String(out.str());
}

Result<ConfigNode> ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return FromToml(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    // description() holds the message without its position, so line and column are added by hand.
    return Status::InvalidArgument(fmt::format("{} (line {}, column {})", e.description(), where.line, where.column));
  }
}

// ---- YAML ----

bool IsYamlNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Resolves a plain scalar by the YAML 1.2 core schema.
ConfigNode ResolvePlainScalar(const std::string& s) {
  // Comes first so that a key with nothing after its colon counts as null, not as an empty text.
  if (IsYamlNull(s)) return ConfigNode::Null();
  if (s == "true" || s == "True" || s == "TRUE") return ConfigNode::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigNode::Bool(false);
  std::string_view v = s;
  int base = 10;
  bool negative = false;
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The prefix selects the base, so 0x1F gives 31 and 0o17 gives 15, while 017 has no prefix and
  // stays decimal 17.
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  if (!digits.empty()) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The number must use up the whole text, so 12ab is not taken as 12. A value too large for
    // int64_t, such as 9223372036854775808, also fails here and is picked up as a float further
    // down.
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return ConfigNode::Int(negative ? -value : value);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return ConfigNode::Float(INFINITY);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return ConfigNode::Float(-INFINITY);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return ConfigNode::Float(NAN);
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  const bool float_like = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
  });
  if (float_like && s.find_first_of("0123456789") != std::string::npos) {
    double d = 0;
    // from_chars does not accept a leading plus sign, so it is skipped.
    auto [ptr, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
    if (ec == std::errc() && ptr == s.data() + s.size()) return ConfigNode::Float(d);
  }
  return ConfigNode::String(s);
}

Result<ConfigNode> FromYaml(const YAML::Node& node, int depth) {
  if (depth > kMaxConfigDepth) return TooDeep();
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      ConfigNode n = ConfigNode::Table();
      for (auto it = node.begin(); it != node.end(); ++it) {
        // YAML allows a list or map as a key, which has no counterpart in a tree whose members are
        // named by strings.
        if (!it->first.IsScalar()) return Status::InvalidArgument("a map key must be a scalar");
        auto child = FromYaml(it->second, depth + 1);
        if (!child.ok()) return child;
        n.members.emplace_back(it->first.Scalar(), std::move(child).value());
      }
      return n;
    }
    case YAML::NodeType::Sequence: {
      ConfigNode n = ConfigNode::List();
      for (const YAML::Node& item : node) {
        auto child = FromYaml(item, depth + 1);
        if (!child.ok()) return child;
        n.items.push_back(std::move(child).value());
      }
      return n;
    }
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "!" marks a quoted (or block) scalar, which is always a text; "?" a plain one, resolved by its form.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return ConfigNode::String(node.Scalar());
      // The form decides even when the field is a text: a plain 1.50 becomes a Float and is later
      // bound as "1.5", so quotes are needed to keep the exact spelling.
      return ResolvePlainScalar(node.Scalar());
    }
    default:
      return ConfigNode::Null();
  }
}

Result<ConfigNode> ParseYaml(std::string_view text) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    // Without this, the null root would be refused by ParseConfigText as not being a map. An empty
    // file thus loads as a record with no keys set.
    if (doc.IsNull()) return ConfigNode::Table();  // an empty document
    return FromYaml(doc, 0);
  } catch (const YAML::Exception& e) {
    return Status::InvalidArgument(e.what());
  }
}

// ---- Binding ----

std::string FormatNumber(double d) {
  // Whole numbers are printed without a fraction or exponent, so 9000.0 becomes "9000", while 2.5
  // stays "2.5". The magnitude limit also keeps the cast within the range of int64_t.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return fmt::format("{}", d);
}

// The field names of a section or item, in declaration order.
template <typename S>
std::vector<std::string> FieldNames() {
  // The object exists just to be walked; its values are ignored and the names collected.
  S section;
  std::vector<std::string> names;
  internal::ForEachField(section, [&](std::string_view name, auto&) { names.emplace_back(name); });
  return names;
}

// Every "Section.Field" of the record, for a key written in the wrong section.
std::vector<std::pair<std::string, std::string>> AllFields() {
  // Walks an empty record through both field lists, giving entries such as "Default" with
  // "HostAddr". The order matters, because FieldElsewhere returns the first match.
  Config config;
  std::vector<std::pair<std::string, std::string>> fields;
  internal::ForEachSection(config, [&](std::string_view section, auto& s) {
    internal::ForEachField(s, [&](std::string_view name, auto&) { fields.emplace_back(section, name); });
  });
  return fields;
}

// Fills a record from a parsed tree and collects what went wrong. Conversions return nothing: a
// failure adds to errors_ and binding usually goes on with the next field, so callers must check
// errors() before using the record. Warnings do not stop a load. The environment lookup is held by
// reference and must outlive the binder.
class Binder {
 public:
  explicit Binder(const EnvLookup& env) : env_(env) {}

  // Works in two passes: the first goes through the record's sections and binds those present in
  // the file, the second goes through the file's top-level keys and warns about names that match
  // no section.
  void BindRoot(const ConfigNode& root, Config& config) {
    std::vector<std::string> sections;
    internal::ForEachSection(config, [&](std::string_view name, auto& section) {
      sections.emplace_back(name);
      const std::string path(name);
      const ConfigNode* node = Lookup(root, name, path);
      // Lookup also returns null for a section spelled twice, after recording the error. Binding
      // an empty table leaves the fields at their zero values but still visits them, which is how
      // an override without a key gets its warning.
      if (node == nullptr || node->kind == ConfigNode::Kind::kNull) {
        BindFields(ConfigNode::Table(), path, section, /*with_env=*/true);  // notes unused overrides
        return;
      }
      // Declared here because SectionTable may return a pointer to it, which has to stay valid
      // through BindFields.
      ConfigNode merged;
      const ConfigNode* table = SectionTable(*node, path, &merged);
      if (table == nullptr) return;
      BindFields(*table, path, section, /*with_env=*/true);
    });
    for (const auto& [key, value] : root.members) {
      if (Known(key, sections)) continue;
      std::optional<std::string> closest = ClosestName(key, sections);
      // A plain value at the top level is probably a field written outside its section, so a
      // top-level RpcPort is answered with "Default.RpcPort" in preference to a similar section
      // name. The empty section name excludes none from the search.
      if (value.kind != ConfigNode::Kind::kTable) {
        if (std::optional<std::string> field = FieldElsewhere(key, "")) closest = field;
      }
      Warn(closest ? ConfigWarning{"unknown configuration section ignored", {{"section", key}, {"closest", *closest}}}
                   : ConfigWarning{"unknown configuration section ignored", {{"section", key}}});
    }
  }

  const std::vector<std::string>& errors() const { return errors_; }
  std::vector<ConfigWarning> TakeWarnings() { return std::move(warnings_); }

 private:
  void Warn(ConfigWarning warning) { warnings_.push_back(std::move(warning)); }

  static bool Known(const std::string& key, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EqualsIgnoreCase(key, n); });
  }

  // "Section.Field" of the first section other than `section` that has a field named `key`.
  static std::optional<std::string> FieldElsewhere(const std::string& key, std::string_view section) {
    // Built on first use and then shared, since the field list does not change while the program
    // runs.
    static const std::vector<std::pair<std::string, std::string>> kFields = AllFields();
    for (const auto& [s, field] : kFields) {
      if (s != section && EqualsIgnoreCase(field, key)) return s + "." + field;
    }
    return std::nullopt;
  }

  // Warns about each key of `table` that is none of `S`'s fields, with the field it is closest to: one of
  // the section's own, or the same name in another section.
  template <typename S>
  void WarnUnknownKeys(const ConfigNode& table, const std::string& section_path) {
    // A template has one such static per type, so each section type keeps its own list of names.
    static const std::vector<std::string> kNames = FieldNames<S>();
    // The path may be a plain section such as "Default" or an item such as "Discovery.Service[0]".
    // Cutting at the first dot or bracket gives the section, and no cut means the path is a
    // section itself.
    const size_t dot = section_path.find_first_of(".[");
    const std::string section = section_path.substr(0, dot);
    for (const auto& [key, value] : table.members) {
      if (Known(key, kNames)) continue;
      std::optional<std::string> closest;
      // A similar name in the same section is preferred. Other sections are searched for plain
      // sections alone, so an unknown key in a service item gets no hint from elsewhere.
      if (std::optional<std::string> own = ClosestName(key, kNames)) {
        closest = section_path + "." + *own;
      } else if (dot == std::string::npos) {
        closest = FieldElsewhere(key, section);
      }
      const std::string path = section_path + "." + key;
      Warn(closest ? ConfigWarning{"unknown configuration key ignored", {{"key", path}, {"closest", *closest}}}
                   : ConfigWarning{"unknown configuration key ignored", {{"key", path}}});
    }
  }

  void Fail(const std::string& path, const std::string& what) { errors_.push_back(Quote1(path) + ": " + what); }
  static std::string Quote1(const std::string& path) { return "'" + path + "'"; }

  // The member matching `name` without regard to case; null when absent or given more than once.
  const ConfigNode* Lookup(const ConfigNode& table, std::string_view name, const std::string& path) {
    const ConfigNode* found = nullptr;
    std::vector<std::string> spellings;
    for (const auto& [key, value] : table.members) {
      if (EqualsIgnoreCase(key, name)) {
        found = &value;
        spellings.push_back(Quote(key));
      }
    }
    // With rpcport and RpcPort both present there is no sound way to choose, so this is an error
    // that lists the spellings, not a case of the last one winning.
    if (spellings.size() > 1) {
      std::string list;
      for (const std::string& s : spellings) list += (list.empty() ? "" : ", ") + s;
      Fail(path, "key given more than once (" + list + ")");
      return nullptr;
    }
    return found;
  }

  // A section is a table; repeated blocks of one section (a list of tables) are merged in order.
  const ConfigNode* SectionTable(const ConfigNode& node, const std::string& path, ConfigNode* merged) {
    if (node.kind == ConfigNode::Kind::kTable) return &node;
    // all_of is true for an empty list, so an empty list of blocks counts as an empty section.
    if (node.kind == ConfigNode::Kind::kList &&
        std::all_of(node.items.begin(), node.items.end(),
                    [](const ConfigNode& n) { return n.kind == ConfigNode::Kind::kTable; })) {
      *merged = ConfigNode::Table();
      // Members are appended without removing repeats. If two blocks both set RpcPort, Lookup
      // finds the key twice and reports it, so a later block does not silently override an earlier
      // one.
      for (const ConfigNode& item : node.items) {
        merged->members.insert(merged->members.end(), item.members.begin(), item.members.end());
      }
      return merged;
    }
    Fail(path, "expected a section, got " + std::string(KindName(node.kind)));
    return nullptr;
  }

  // Binds one section or service item: warns about unknown keys, then finds, overrides and
  // converts each declared field. The record's fields drive the loop, so errors come out in
  // declaration order whatever the order in the file.
  template <typename S>
  void BindFields(const ConfigNode& table, const std::string& section_path, S& section, bool with_env) {
    WarnUnknownKeys<S>(table, section_path);
    internal::ForEachField(section, [&](std::string_view name, auto& field) {
      const std::string path = section_path + "." + std::string(name);
      const ConfigNode* node = Lookup(table, name, path);
      using T = std::decay_t<decltype(field)>;
      std::optional<std::string> from_env_text;
      // A list of services has no single-text form, so it cannot be overridden. Items are bound
      // with with_env false, which excludes their fields too.
      if (with_env && !std::is_same_v<T, std::vector<ServiceItem>> && env_) {
        // The variable is the whole path in capitals, dot included: Default.RpcPort is read from
        // DEFAULT.RPCPORT. An empty value counts as unset, so a variable cannot be used to blank a
        // field.
        from_env_text = env_(ToUpperAscii(path));
        if (from_env_text && from_env_text->empty()) from_env_text.reset();
      }
      if (node == nullptr) {  // absent: keeps its zero value, and no override applies
        if (from_env_text) {
          Warn({"environment variable not used: the configuration file does not hold its key",
                {{"variable", ToUpperAscii(path)}, {"key", path}}});
        }
        return;
      }
      // Declared outside the if because node may point to it until Convert has run. The override
      // goes in as a string and is converted like file text: "9100" is parsed for an integer field
      // and split at commas for a list of texts.
      ConfigNode from_env;
      if (from_env_text) {
        from_env = ConfigNode::String(*from_env_text);
        node = &from_env;
      }
      // The type of the field selects the Convert overload. In each of them a null node returns at
      // once, so a key without a value leaves the field as it was.
      Convert(*node, path, field);
    });
  }

  void Convert(const ConfigNode& n, const std::string& path, std::string& out) {
    switch (n.kind) {
      case ConfigNode::Kind::kNull:
        return;
      case ConfigNode::Kind::kString:
        out = n.s;
        return;
      case ConfigNode::Kind::kInt:
        out = std::to_string(n.i);
        return;
      case ConfigNode::Kind::kFloat:
        // Numbers and flags are accepted for a text field so that a port can be written without
        // quotes: 9000 is bound as "9000".
        out = FormatNumber(n.f);
        return;
      case ConfigNode::Kind::kBool:
        out = n.b ? "true" : "false";
        return;
      default:
        Fail(path, "expected a text, got " + std::string(KindName(n.kind)));
    }
  }

  void Convert(const ConfigNode& n, const std::string& path, bool& out) {
    switch (n.kind) {
      case ConfigNode::Kind::kNull:
        return;
      case ConfigNode::Kind::kBool:
        out = n.b;
        return;
      case ConfigNode::Kind::kInt:
        out = n.i != 0;
        return;
      case ConfigNode::Kind::kFloat:
        out = n.f != 0;
        return;
      case ConfigNode::Kind::kString: {
        // Spaces around the word are ignored, and blank text means false. The accepted words are a
        // fixed list, so "yes" and "on" are errors, not true. The message quotes the text as
        // written, before trimming.
        const std::string_view s = TrimSpace(n.s);
        static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
        static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
        if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
          out = true;
        } else if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
          out = false;
        } else {
          Fail(path, "cannot parse " + Quote(n.s) + " as a flag");
        }
        return;
      }
      default:
        Fail(path, "expected a flag, got " + std::string(KindName(n.kind)));
    }
  }

  void Convert(const ConfigNode& n, const std::string& path, int64_t& out) {
    switch (n.kind) {
      case ConfigNode::Kind::kNull:
        return;
      case ConfigNode::Kind::kInt:
        out = n.i;
        return;
      case ConfigNode::Kind::kBool:
        out = n.b ? 1 : 0;
        return;
      case ConfigNode::Kind::kFloat:
        // 3.0 is accepted as 3 and 3.5 is refused. The limit lies a little below 2^63, about
        // 9.223e18, so the cast cannot overflow, which would be undefined behaviour.
        if (std::isfinite(n.f) && n.f == std::trunc(n.f) && std::fabs(n.f) < 9.2e18) {
          out = static_cast<int64_t>(n.f);
        } else {
          Fail(path, "cannot parse " + FormatNumber(n.f) + " as an integer");
        }
        return;
      case ConfigNode::Kind::kString: {
        std::string_view s = TrimSpace(n.s);
        if (s.empty()) {
          // Blank text means zero here, in line with a blank flag meaning false.
          out = 0;
          return;
        }
        // from_chars does not take a leading plus, so "+5" is parsed as "5". A lone "+" leaves
        // nothing, which the emptiness test below turns into an error.
        if (s[0] == '+') s.remove_prefix(1);
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
          Fail(path, "cannot parse " + Quote(n.s) + " as an integer");
        } else {
          out = v;
        }
        return;
      }
      default:
        Fail(path, "expected an integer, got " + std::string(KindName(n.kind)));
    }
  }

  void Convert(const ConfigNode& n, const std::string& path, std::vector<std::string>& out) {
    // Built aside and moved into the field at the end, so an error on the way leaves the field
    // unchanged.
    std::vector<std::string> values;
    switch (n.kind) {
      case ConfigNode::Kind::kNull:
        return;
      case ConfigNode::Kind::kList:
        for (size_t i = 0; i < n.items.size(); ++i) {
          std::string v;
          // The nested Convert reports failure just by adding to errors_, so comparing the count
          // before and after tells whether it succeeded. A null item adds no error and becomes an
          // empty string.
          const size_t before = errors_.size();
          Convert(n.items[i], path + "[" + std::to_string(i) + "]", v);
          if (errors_.size() != before) return;
          values.push_back(std::move(v));
        }
        break;
      case ConfigNode::Kind::kString:
        // A single text is read as a comma-separated list: "a, b,,c" gives a, b and c. Blank
        // pieces are dropped, so a blank text gives an empty list.
        for (const std::string& piece : Split(n.s, ',')) {
          const std::string_view trimmed = TrimSpace(piece);
          if (!trimmed.empty()) values.emplace_back(trimmed);
        }
        break;
      case ConfigNode::Kind::kTable:
        Fail(path, "expected a list, got a section");
        return;
      // Numbers and flags arrive here and become a list of one text, so 5 is bound as a list
      // holding "5".
      default: {
        std::string v;
        Convert(n, path, v);
        values.push_back(std::move(v));
      }
    }
    out = std::move(values);
  }

  // Accepts a list of tables, a single table, or a table keyed by index. The first switch reduces
  // these to items with matching paths, and the loop at the end binds them all the same way.
  void Convert(const ConfigNode& n, const std::string& path, std::vector<ServiceItem>& out) {
    std::vector<const ConfigNode*> items;
    std::vector<std::string> paths;
    switch (n.kind) {
      case ConfigNode::Kind::kNull:
        return;
      case ConfigNode::Kind::kList:
        for (size_t i = 0; i < n.items.size(); ++i) {
          items.push_back(&n.items[i]);
          paths.push_back(path + "[" + std::to_string(i) + "]");
        }
        break;
      case ConfigNode::Kind::kTable: {
        // Either one item, or items keyed by their index.
        std::vector<std::pair<uint64_t, const ConfigNode*>> indexed;
        // A single key that is not a plain number settles that the table is one item. Clearing the
        // list then sends it to the branch for a lone item.
        for (const auto& [key, value] : n.members) {
          uint64_t index = 0;
          auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
          if (key.empty() || ec != std::errc() || ptr != key.data() + key.size()) {
            indexed.clear();
            break;
          }
          indexed.emplace_back(index, &value);
        }
        // An empty table also comes this way and gives one item with no fields set.
        if (indexed.empty() || indexed.size() != n.members.size()) {
          items.push_back(&n);
          paths.push_back(path + "[0]");
        } else {
          // Sorting by value puts 2 before 10, which comparing the keys as text would not. Keys
          // with equal value, such as "1" and "01", keep the order of the file. Gaps are allowed,
          // and paths keep the written index, so messages point at the key the user wrote.
          std::stable_sort(indexed.begin(), indexed.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          for (const auto& [index, value] : indexed) {
            items.push_back(value);
            paths.push_back(path + "[" + std::to_string(index) + "]");
          }
        }
        break;
      }
      case ConfigNode::Kind::kString:
        // Blank text means no services, so an empty setting is not an error; other text falls
        // through to the message below.
        if (TrimSpace(n.s).empty()) return;
        [[fallthrough]];
      default:
        Fail(path, "expected a list of services, got " + std::string(KindName(n.kind)));
        return;
    }
    std::vector<ServiceItem> values;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i]->kind != ConfigNode::Kind::kTable) {
        Fail(paths[i], "expected a service, got " + std::string(KindName(items[i]->kind)));
        return;
      }
      ServiceItem item;
      // An error inside an item does not end the loop, so later items are still checked and their
      // mistakes reported in the same run.
      BindFields(*items[i], paths[i], item, /*with_env=*/false);
      values.push_back(std::move(item));
    }
    out = std::move(values);
  }

  const EnvLookup& env_;
  std::vector<std::string> errors_;
  std::vector<ConfigWarning> warnings_;
};

}  // namespace

Result<ConfigNode> ParseConfigText(ConfigFormat format, std::string_view text) {
  // This status survives just when format matches none of the cases, and is then returned as it
  // is.
  Result<ConfigNode> root = Status::Internal("unknown format");
  switch (format) {
    case ConfigFormat::kJson:
      root = ParseJson(text);
      break;
    case ConfigFormat::kToml:
      root = ParseToml(text);
      break;
    case ConfigFormat::kYaml:
      root = ParseYaml(text);
      break;
    case ConfigFormat::kProperties:
      root = ReadProperties(text);
      break;
    case ConfigFormat::kHcl:
      root = ReadHcl(text);
      break;
  }
  // Binding looks up sections by name, so the root must be a table. JSON text such as [1, 2]
  // parses correctly but is refused here.
  if (root.ok() && root->kind != ConfigNode::Kind::kTable) {
    return Status::InvalidArgument("the top level is " + std::string(KindName(root->kind)) + ", not a map");
  }
  return root;
}

Status BindConfig(const ConfigNode& root, const EnvLookup& env, Config* out, std::vector<ConfigWarning>* warnings) {
  // Binding goes into a local record that is moved out at the end, so on an error the caller's
  // record keeps its contents and its warnings are not touched.
  Config config;
  Binder binder(env);
  binder.BindRoot(root, config);
  if (!binder.errors().empty()) {
    std::string text;
    // Puts the collected errors into one message, separated by "; ", so several mistakes can be
    // corrected after a single run.
    for (const std::string& e : binder.errors()) text += (text.empty() ? "" : "; ") + e;
    return Status::InvalidArgument(text);
  }
  *out = std::move(config);
  // Replaces the contents of the caller's list. A null pointer means the caller does not want the
  // warnings.
  if (warnings != nullptr) *warnings = binder.TakeWarnings();
  return Status::Ok();
}

}  // namespace yv::conf
