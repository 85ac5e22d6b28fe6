// A configuration file's content as a format-neutral tree: what every reader (JSON, TOML, YAML, properties,
// HCL) produces and what the binder turns into the `Config` record. Plain values.
#ifndef YV_APP_CONF_CONFIG_TREE_H_
#define YV_APP_CONF_CONFIG_TREE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yv::conf {

// The deepest nesting any reader accepts; deeper input is refused rather than risking the stack.
inline constexpr int kMaxConfigDepth = 64;

struct ConfigNode {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kTable };

  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<ConfigNode> items;                            // kList
  std::vector<std::pair<std::string, ConfigNode>> members;  // kTable, in file order, keys as written

  // Defined after the class: clang cannot check a pair of this still incomplete class for the implicit one.
  ConfigNode();

  static ConfigNode Null() { return {}; }
  static ConfigNode Bool(bool v) {
    ConfigNode n;
    n.kind = Kind::kBool;
    n.b = v;
    return n;
  }
  static ConfigNode Int(int64_t v) {
    ConfigNode n;
    n.kind = Kind::kInt;
    n.i = v;
    return n;
  }
  static ConfigNode Float(double v) {
    ConfigNode n;
    n.kind = Kind::kFloat;
    n.f = v;
    return n;
  }
  static ConfigNode String(std::string v) {
    ConfigNode n;
    n.kind = Kind::kString;
    n.s = std::move(v);
    return n;
  }
  static ConfigNode List() {
    ConfigNode n;
    n.kind = Kind::kList;
    return n;
  }
  static ConfigNode Table() {
    ConfigNode n;
    n.kind = Kind::kTable;
    return n;
  }

  // The member with exactly this key, or null.
  ConfigNode* Find(std::string_view key) {
    for (auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

inline ConfigNode::ConfigNode() = default;

// "text", "integer", "section", ... for error messages.
std::string_view KindName(ConfigNode::Kind kind);

}  // namespace yv::conf

#endif  // YV_APP_CONF_CONFIG_TREE_H_
