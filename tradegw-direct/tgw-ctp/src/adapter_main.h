// The adapter program's start-up, run and stop, shared by the three builds; each build's main hands in
// the factory of its broker session.
//
// Start-up: the version argument and the command line (nothing is read, made or logged when they end the
// program), the settings file, the data folders, the log, GetLogin and the check of the broker login, the
// per-account folder, the instrument table, the session's connect and the link's three threads. Then the
// main event loop runs until LOGOUT, a signal, a broker refusal, the connect time-out or a silent terminal
// server ends it. The stop then ends every thread: the link's threads are joined, the session detaches from
// the broker's API and writes its pending order-id mappings, and "stop ctp ......" is the last record.
//
// Exit status: 0 for the version line, the help and a stop asked for (LOGOUT, SIGINT, SIGTERM); 1 for every
// failure (a bad command line, a failed GetLogin, incomplete login data, a broker refusal, the connect
// time-out, the terminal server gone).
#pragma once

#include "tradegw-direct/tgw-ctp/src/session.h"

namespace yv::kestrion {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;

int RunAdapter(int argc, char** argv, const SessionFactory& make_session);

}  // namespace yv::kestrion
