// The command tree of `yvterm-serv` (root command "yvserv"): parsing, help texts, error reports, and the
// dispatch to the hook and the command bodies of commands.h. Not thread-safe; runs on the main thread.
#ifndef YV_APP_CMD_COMMAND_TREE_H_
#define YV_APP_CMD_COMMAND_TREE_H_

#include <string>
#include <vector>

#include "app/cmd/commands.h"

namespace yv::cmd {

// Runs the command line `args` (without the program name) and returns the process's exit status: 0 after a
// command that succeeded (and after any help), 1 for command-line errors (reported as "Error: <text>" and a
// usage hint on `env.err`, then the text again on `env.out`), an unknown home folder or a failed command, 2
// when the main logger cannot be built. Both loggers are flushed before it returns.
int Execute(const std::vector<std::string>& args, CommandEnv& env);

// The help text of a command: "yvserv" (the root), "serve", "syncdb", "version", "genconf" or "help".
std::string HelpText(const std::string& command);

}  // namespace yv::cmd

#endif  // YV_APP_CMD_COMMAND_TREE_H_
