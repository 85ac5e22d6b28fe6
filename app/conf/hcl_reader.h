// Reader of the HCL subset that configuration files use: attributes ("key = value"), nested blocks
// ("Logger { ... }", also "key = { ... }"), labelled blocks ("Service "a" { ... }" as a nested table under
// the label), lists ("[a, b,]"), repeated blocks of one name (which become a list of tables, as repeated
// "Service" blocks do), strings with escapes, heredocs ("<<EOF"), numbers, booleans, and "#", "//" and
// "/* */" comments. Thread-safe (pure).
#ifndef YV_APP_CONF_HCL_READER_H_
#define YV_APP_CONF_HCL_READER_H_

#include <string_view>

#include "app/conf/config_tree.h"
#include "platform/core/util/status.h"

namespace yv::conf {

// Errors (InvalidArgument): "At <line>:<column>: <reason>".
Result<ConfigNode> ReadHcl(std::string_view text);

}  // namespace yv::conf

#endif  // YV_APP_CONF_HCL_READER_H_
