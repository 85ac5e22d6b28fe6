// ctp-sim-front: a simulated trading front on loopback for the trader API (ctpapi_se, ctpapi_se_sim,
// ctpapi), with a control port for tests.
//
//   ctp-sim-front --fixture FILE [--listen 127.0.0.1:PORT] [--control 127.0.0.1:PORT] [--ready-file FILE]
//                 [--log-level debug|info|warn|error] [--journal FILE] [--day-journal FILE]
//
// Port 0 lets the kernel pick. Once both ports listen, the ready file (when given) is written, atomically,
// with the lines "front_port=N" and "control_port=N". SIGINT and SIGTERM stop the front (exit code 0); a
// bad fixture, option or address ends it with exit code 1. With --journal every request received is
// appended to FILE as one line (front_journal.h), flushed at once. With --day-journal the trading day's
// orders, trades, positions, money and private topics are kept in FILE (day_journal.h): a front started
// again on the same trading day takes them back; on another day it starts the file afresh.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "sim/ctp/day_journal.h"
#include "sim/ctp/front_core.h"
#include "sim/ctp/front_fixture.h"
#include "sim/ctp/front_journal.h"
#include "sim/ctp/front_server.h"

namespace {

// Splits "host:port"; false when the port is not a number from 0 to 65535.
bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(p);
  if (v > 65535) return false;
  *host = text.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  *port = static_cast<uint16_t>(v);
  return true;
}

bool WriteReadyFile(const std::string& path, uint16_t front_port, uint16_t control_port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "front_port=" << front_port << "\ncontrol_port=" << control_port << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ctp-sim-front: a simulated trading front for the trader API"};
  std::string fixture_path;
  std::string listen = "127.0.0.1:0";
  std::string control = "127.0.0.1:0";
  std::string ready_file;
  std::string log_level = "info";
  std::string journal_path;
  std::string day_journal_path;
  app.add_option("--fixture", fixture_path, "fixture file (TOML): instruments and accounts")->required();
  app.add_option("--listen", listen, "trading address, loopback only");
  app.add_option("--control", control, "control address, loopback only");
  app.add_option("--ready-file", ready_file, "file that receives the bound ports once the front listens");
  app.add_option("--log-level", log_level, "debug, info, warn or error");
  app.add_option("--journal", journal_path, "file that receives one line per request received");
  app.add_option("--day-journal", day_journal_path,
                 "file that keeps the trading day, taken back by a front started again on the same day");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }

  spdlog::set_default_logger(spdlog::stderr_color_mt("ctp-sim-front"));
  spdlog::set_level(spdlog::level::from_str(log_level));
  yv::ctp::FrontServerOptions options;
  if (!SplitHostPort(listen, &options.front_host, &options.front_port) ||
      !SplitHostPort(control, &options.control_host, &options.control_port)) {
    std::fprintf(stderr, "ctp-sim-front: addresses are HOST:PORT\n");
    return 1;
  }
  std::ofstream journal;
  if (!journal_path.empty()) {
    journal.open(journal_path, std::ios::app);
    if (!journal) {
      std::fprintf(stderr, "ctp-sim-front: cannot write %s\n", journal_path.c_str());
      return 1;
    }
    options.on_frame = [&journal](yv::ctp::LinkId link, std::string_view body,
                                  std::chrono::steady_clock::time_point received) {
      const std::string line = yv::ctp::JournalLine(link, body, received);
      if (!line.empty()) journal << line << std::endl;
    };
  }
  yv::Result<yv::ctp::FrontFixture> fixture = yv::ctp::LoadFixture(fixture_path);
  if (!fixture.ok()) {
    std::fprintf(stderr, "ctp-sim-front: %s\n", fixture.status().message().c_str());
    return 1;
  }

  std::random_device entropy;
  const int first_session_id =
      fixture->front.first_session_id.value_or(std::uniform_int_distribution<int>(100'000, 999'999)(entropy));
  uint32_t flow_id = std::uniform_int_distribution<uint32_t>()(entropy);
  std::unique_ptr<yv::ctp::DayJournal> day_journal;
  if (!day_journal_path.empty()) {
    auto opened = yv::ctp::DayJournal::Open(
        day_journal_path, yv::ctp::FrontCore::TradingDayOf(*fixture, std::chrono::system_clock::now()), flow_id);
    if (!opened.ok()) {
      std::fprintf(stderr, "ctp-sim-front: %s\n", opened.status().message().c_str());
      return 1;
    }
    day_journal = std::move(opened).value();
    flow_id = day_journal->flow_id();
  }

  boost::asio::io_context io;
  yv::ctp::FrontCore core(
      std::move(fixture).value(), [] { return std::chrono::system_clock::now(); }, first_session_id, flow_id);
  if (day_journal) {
    if (yv::Status s = core.RestoreDay(day_journal->events()); !s.ok()) {
      std::fprintf(stderr, "ctp-sim-front: cannot take the day back from %s: %s\n", day_journal_path.c_str(),
                   s.message().c_str());
      return 1;
    }
    if (day_journal->restored()) {
      spdlog::info("trading day {} taken back from {} ({} events)", core.trading_day(), day_journal_path,
                   day_journal->events().size());
    }
    core.SetDayJournal([&day_journal](const std::string& line) { day_journal->Append(line); });
  }
  if (!day_journal || !day_journal->restored()) core.SeedDay();
  yv::ctp::FrontServer server(io, core, options);
  if (yv::Status s = server.Start(); !s.ok()) {
    std::fprintf(stderr, "ctp-sim-front: %s\n", s.message().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) spdlog::info("stopping");
    server.Stop();
  });
  spdlog::info("trading front on {}:{}, control on {}:{}, trading day {}", options.front_host, server.front_port(),
               options.control_host, server.control_port(), core.trading_day());
  if (!ready_file.empty() && !WriteReadyFile(ready_file, server.front_port(), server.control_port())) {
    std::fprintf(stderr, "ctp-sim-front: cannot write %s\n", ready_file.c_str());
    return 1;
  }
  io.run();
  return 0;
}
