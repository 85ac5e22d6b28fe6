// Reader of Java-style properties files: "key = value", "key: value" or "key value" per logical line,
// comments starting with "#" or "!", lines continued by a trailing backslash, escapes \t \n \r \f \\ and
// \uXXXX. Dotted keys become nested tables ("Default.RpcPort" -> Default -> RpcPort); a key given twice
// keeps its last value. All values are texts. Thread-safe (pure).
#ifndef YV_APP_CONF_PROPERTIES_READER_H_
#define YV_APP_CONF_PROPERTIES_READER_H_

#include <string_view>

#include "app/conf/config_tree.h"
#include "platform/core/util/status.h"

namespace yv::conf {

// Errors (InvalidArgument): "line <n>: <reason>" for a bad escape, or a key that is used both as a value
// and as a section ("Default" and "Default.RpcPort").
Result<ConfigNode> ReadProperties(std::string_view text);

}  // namespace yv::conf

#endif  // YV_APP_CONF_PROPERTIES_READER_H_
