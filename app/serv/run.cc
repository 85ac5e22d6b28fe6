#include "app/serv/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "app/serv/server_parts.h"

namespace yv::serv {

namespace {

using Clock = std::chrono::system_clock;

// The grace period of the REST gateway and the deadline of the other stops.
constexpr std::chrono::seconds kShutdownGrace{5};

// The start-up, step by step (server_parts.h). A subsystem adds its step here, before the registration.
constexpr StartStep kStartSteps[] = {
    // Every descriptor the hard limit allows.
    RaiseOpenFileLimit,
    OpenDatabase,       // the database and its schema; the shared timers
    StartMemoryPolicy,  // the allocator set; freed memory back to the system after bursts
    ConnectPlatform,    // directory, token service, data services
    LoadMarketData,     // instruments and trading times
    BuildRpcDoor,       // the gRPC endpoint's dispatch with both token checks; channel source, periods
    StartLastPrices,    // the last-price cache
    BuildTermServices,  // terminal, tag, group and directory services
    MakePublisher,      // the publisher's queues, the services' event sink; its threads start later
    BuildTradeGateway,  // the trade gateway over its store, its accounts and four services
    BuildRiskServer,    // risk rules loaded, checks behind the gateway's validator
    BuildStrategies,    // strategies with their owners and status watchdog; runtime configuration
    BuildPerformance,   // the updater and the intraday curve over the gateway's accounts
    BuildBacktest,      // the backtest result store and writer, the engine and result services
    RegisterAllServices,
    StartBroker,           // the MQTT broker, admitting tokens the calls' verification passes
    StartPublisher,        // the publisher over the broker's in-process publish; signals taken over
    PushTradeGatewayStop,  // the services' stops, run before the publisher drains
    PushRiskStop,         PushPerformanceStop,
    StartGrpcEndpoint,  // gRPC on every interface
    StartPostStartTask,
    StartRestGateway,  // REST over the gRPC endpoint's in-process channel
};

// The write end of the interrupt queue that the signal handlers raise; -1 while none is installed.
std::atomic<int> g_signal_fd{-1};
std::atomic<std::atomic<bool>*> g_signal_raised{nullptr};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  std::atomic<bool>* raised = g_signal_raised.load();
  if (fd >= 0 && raised != nullptr && !raised->exchange(true)) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

ChannelSource ChooseChannelSource(int64_t channel_src, std::string_view resource_address) {
  ChannelSource chosen;
  chosen.source = channel_src == 0 ? 1 : channel_src;
  chosen.address = chosen.source == 1 ? std::string(resource_address) : std::string("./channels/");
  return chosen;
}

// --- InterruptQueue -------------------------------------------------------------------------------------

InterruptQueue::InterruptQueue() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

InterruptQueue::~InterruptQueue() {
  UninstallSignalHandlers();
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

void InterruptQueue::Raise() {
  if (raised_.exchange(true)) return;
  const char byte = 1;
  if (fds_[1] >= 0) [[maybe_unused]]
    ssize_t n = write(fds_[1], &byte, 1);
}

void InterruptQueue::Wait() {
  while (!raised_.load()) {
    if (fds_[0] < 0) {  // no pipe: poll the flag
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pollfd pfd{fds_[0], POLLIN, 0};
    const int n = poll(&pfd, 1, 1000);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void InterruptQueue::InstallSignalHandlers() {
  if (installed_) return;
  g_signal_raised.store(&raised_);
  g_signal_fd.store(fds_[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  installed_ = true;
}

void InterruptQueue::UninstallSignalHandlers() {
  if (!installed_) return;
  // Further signals are ignored rather than killing a process that is shutting down in order.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  g_signal_fd.store(-1);
  g_signal_raised.store(nullptr);
  installed_ = false;
}

// --- TerminalServer ------------------------------------------------------------------------------------

struct TerminalServer::Parts : ServerParts {};

TerminalServer::TerminalServer(const conf::Config& config, std::string build_time, conf::ServerLoggers& loggers,
                               const DeviceInfo& device, TerminalServerOptions options)
    : config_(config),
      build_time_(std::move(build_time)),
      loggers_(loggers),
      device_(device),
      options_(std::move(options)) {}

TerminalServer::~TerminalServer() { StopParts(); }

int TerminalServer::rpc_port() const { return parts_ && parts_->rpc ? parts_->rpc->port() : 0; }

uint16_t TerminalServer::rest_port() const { return parts_ && parts_->rest ? parts_->rest->port() : 0; }

Publisher* TerminalServer::publisher() { return parts_ ? parts_->publisher.get() : nullptr; }

void TerminalServer::RequestShutdown(int32_t reason) {
  shutdown_reason_.store(reason);
  if (!config_.Deamon.IsDeamon) interrupt_.Raise();
}

void TerminalServer::WaitForInterrupt() { interrupt_.Wait(); }

Status TerminalServer::Start() {
  if (parts_) return Status::FailedPrecondition("the server has started already");
  parts_ = std::make_unique<Parts>();
  Parts& p = *parts_;
  p.account_to_user = options_.account_to_user;
  p.strategy_to_user = options_.strategy_to_user;
  StartContext context{config_, build_time_, loggers_, device_};
  context.request_shutdown = [this](int32_t reason) { RequestShutdown(reason); };
  context.on_broker_ready = [this](uint16_t sub, uint16_t sub_gw) {
    sub_port_.store(sub);
    sub_gw_port_.store(sub_gw);
  };
  if (options_.handle_signals) context.take_over_signals = [this] { interrupt_.InstallSignalHandlers(); };
  context.publisher_start_pause = options_.publisher_start_pause;
  for (StartStep step : kStartSteps) {
    if (Status started = step(context, p); !started.ok()) return started;  // the step logged its record
  }
  return Status();
}

void TerminalServer::Shutdown() {
  if (shut_down_ || !parts_) return;
  const Logger log = loggers_.Term();
  log.Info("Shutting down...");
  const auto deadline = Clock::now() + kShutdownGrace;
  if (parts_->rest) parts_->rest->Shutdown();
  // What must happen while everything still runs: the strategies stopped (unless restarting), the trade
  // gateway's flush.
  parts_->shutdown_hooks.RunAll(shutdown_reason_.load());
  StopParts(deadline);
  log.Info("Shuting down...Exited.");
  loggers_.Flush();
}

void TerminalServer::StopParts(std::optional<Clock::time_point> deadline) {
  if (shut_down_ || !parts_) return;
  shut_down_ = true;
  // Every part that started, last started first: REST, the gRPC endpoint and the door, the publisher's
  // queues written out into the broker, the broker, the pollers, the timers.
  parts_->stops.RunAll(deadline.value_or(Clock::now()));
  interrupt_.UninstallSignalHandlers();
}

Status Run(const conf::Config& config, std::string_view build_time, conf::ServerLoggers& loggers,
           const DeviceInfo& device) {
  TerminalServer server(config, std::string(build_time), loggers, device);
  if (Status started = server.Start(); !started.ok()) return started;  // the parts stop with `server`
  server.WaitForInterrupt();
  server.Shutdown();
  return Status();
}

}  // namespace yv::serv
