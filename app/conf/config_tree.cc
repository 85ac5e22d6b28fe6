/*
 * Gives each node kind a noun phrase with its article, so that messages can read "expected a
 * section, got a list".
 */
#include "app/conf/config_tree.h"

namespace yv::conf {

std::string_view KindName(ConfigNode::Kind kind) {
  switch (kind) {
    case ConfigNode::Kind::kNull:
      return "nothing";
    case ConfigNode::Kind::kBool:
      return "a flag";
    case ConfigNode::Kind::kInt:
      return "an integer";
    case ConfigNode::Kind::kFloat:
      return "a number";
    case ConfigNode::Kind::kString:
      return "a text";
    case ConfigNode::Kind::kList:
      return "a list";
    case ConfigNode::Kind::kTable:
      return "a section";
  }
  // Reached only by a value outside the enumerators.
  return "a value";
}

}  // namespace yv::conf
