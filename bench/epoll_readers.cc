/*
 * Spreads a set of sockets over a few threads, each of which waits on its own epoll instance and
 * passes what it reads to one shared callback. The constructor deals out the sockets, registers
 * them and only then starts the threads, so the member lists are fixed before a thread runs. The
 * destructor raises a stop flag that the threads look at between waits, then joins each thread
 * before closing its epoll descriptor.
 */
#include "bench/epoll_readers.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace yv::bench {
namespace {

constexpr size_t kReadBytes = 1 << 18;  // per read, per thread
constexpr int kMaxEvents = 64;          // per wait
constexpr int kWaitMs = 50;             // how soon a stop is seen

}  // namespace

EpollReaders::EpollReaders(const std::vector<int>& fds, int threads, OnData on_data) : on_data_(std::move(on_data)) {
  threads = std::max(1, std::min<int>(threads, static_cast<int>(fds.size())));
  for (int i = 0; i < threads; ++i) groups_.push_back(std::make_unique<Group>());
  for (size_t i = 0; i < fds.size(); ++i) groups_[i % groups_.size()]->members.push_back({i, fds[i]});
  for (auto& g : groups_) {
    g->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (Member& m : g->members) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The event carries the member's address, so the members vector must not grow from here on.
      ev.data.ptr = &m;
      ::epoll_ctl(g->epoll, EPOLL_CTL_ADD, m.fd, &ev);
    }
  }
  for (auto& g : groups_) g->thread = std::thread([this, group = g.get()] { Run(*group); });
}

EpollReaders::~EpollReaders() {
  stop_.store(true);
  for (auto& g : groups_) {
    g->thread.join();
    ::close(g->epoll);
  }
}

void EpollReaders::Run(Group& g) {
  std::vector<char> buf(kReadBytes);
  epoll_event events[kMaxEvents];
  while (!stop_.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(g.epoll, events, kMaxEvents, kWaitMs);
    if (n <= 0) continue;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    for (int i = 0; i < n; ++i) {
      const auto* m = static_cast<const Member*>(events[i].data.ptr);
      // One read per event: the registration is level-triggered, so bytes beyond the buffer's 256
      // KiB are reported again by the next wait.
      const ssize_t got = ::recv(m->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got <= 0) continue;
      on_data_(m->index, std::string_view(buf.data(), static_cast<size_t>(got)), now);
    }
  }
}

}  // namespace yv::bench
