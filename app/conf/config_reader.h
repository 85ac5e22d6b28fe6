// Reading a configuration text of a given format into the `Config` record. Thread-safe (pure, apart from
// the environment lookup that the caller supplies).
#ifndef YV_APP_CONF_CONFIG_READER_H_
#define YV_APP_CONF_CONFIG_READER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/conf/config.h"
#include "app/conf/config_tree.h"
#include "app/conf/config_warnings.h"
#include "platform/core/util/status.h"

namespace yv::conf {

// The configuration file formats, chosen by the file's extension.
enum class ConfigFormat { kJson, kToml, kYaml, kProperties, kHcl };

// The format of an extension without its dot: "json"; "toml"; "yaml" and "yml"; "properties", "props" and
// "prop"; "hcl" (letters compared without regard to case). nullopt for anything else.
std::optional<ConfigFormat> FormatForExtension(std::string_view ext);

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parses `text` into a tree. Errors (InvalidArgument): the parser's text, such as
// "At 3:5: expected value, got \"}\"" or "line 2: invalid unicode escape"; the top level must be a map.
Result<ConfigNode> ParseConfigText(ConfigFormat format, std::string_view text);

// Fills `out` from a tree. Sections and keys match the record's names without regard to case; sections and
// keys the record does not know are ignored, each with a warning in `warnings` (when given) that names the
// known name it is closest to, where one is close; a field the tree does not name keeps its zero value. Conversions are
// lenient: numbers and flags given for a text field become their text ("9000", "true"); "1", "t", "true",
// "TRUE", "True" (and the "0"/"false" family), numbers and the empty text set flags; integers may be given
// as decimal texts; a single text for a list is split at commas (pieces trimmed, empty pieces dropped); a
// single item for the list of services is a list of one, and a section whose keys are all decimal indices
// ("Service.0.Name" in a properties file) is a list in index order.
//
// Environment override: for every field that the tree holds, a non-empty environment variable named after
// the field's upper-case dotted path (DEFAULT.RPCPORT, LOGGER.OUTPUTPATHS) replaces the tree's value, and is
// converted as a text would be. The list of services cannot be overridden. A non-empty variable for a field
// that the tree does not hold is not used, with a warning naming it.
//
// Errors (InvalidArgument), all of them joined by "; ": "'Internal.ChannelSrc': cannot parse \"abc\" as an
// integer", "'Default': expected a section, got a list", "'Default.RpcPort': key given more than once
// (\"RpcPort\", \"rpcport\")". On error `out` is left unchanged.
Status BindConfig(const ConfigNode& root, const EnvLookup& env, Config* out,
                  std::vector<ConfigWarning>* warnings = nullptr);

}  // namespace yv::conf

#endif  // YV_APP_CONF_CONFIG_READER_H_
