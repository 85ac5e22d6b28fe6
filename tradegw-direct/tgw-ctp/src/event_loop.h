// The adapter's main event loop: run on the main thread until something ends the adapter, with a timer
// that ticks once a second. SIGINT and SIGTERM end it as a stop asked for once it runs or CatchSignals was
// called (a signal caught before Run ends it as soon as it runs); before, they end the process as by default.
//
// End may be called from any thread; the first reason given is kept. Run is called once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "tradegw-direct/tgw-ctp/src/session.h"

namespace yv::kestrion {

class EventLoop final : public AdapterControl {
 public:
  EventLoop();
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // From now on SIGINT and SIGTERM end the loop as a stop asked for, also when they arrive before Run.
  void CatchSignals();
  // Runs until End (or a signal), calling `tick` once a second on this thread; returns the reason.
  EndReason Run(const std::function<void()>& tick);
  void End(EndReason reason) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yv::kestrion
