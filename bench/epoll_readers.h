// EpollReaders: a few threads that read many sockets with epoll and hand each read to a callback. Used by
// the benchmarks' subscriber sides; the sockets stay the caller's (opened and closed by it).
//
// Thread-safety: the callback runs on the reading threads; each socket is read by one thread only, so state
// kept per socket needs no lock. The object itself is not shared: construct and destroy it on one thread.
#ifndef YV_BENCH_EPOLL_READERS_H_
#define YV_BENCH_EPOLL_READERS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace yv::bench {

class EpollReaders {
 public:
  // Called with the index of the socket in `fds`, the bytes one read took from it and the steady clock's
  // time in nanoseconds since its epoch, taken once after each wait (so shared by all reads it reported).
  using OnData = std::function<void(size_t index, std::string_view bytes, int64_t now_ns)>;

  // Starts min(threads, fds.size()) threads (at least one); socket i is read by thread i % threads.
  EpollReaders(const std::vector<int>& fds, int threads, OnData on_data);
  EpollReaders(const EpollReaders&) = delete;
  EpollReaders& operator=(const EpollReaders&) = delete;
  // Stops and joins the reading threads; the sockets are left open.
  ~EpollReaders();

 private:
  struct Member {
    size_t index = 0;
    int fd = -1;
  };
  struct Group {
    std::vector<Member> members;
    int epoll = -1;
    std::thread thread;
  };

  void Run(Group& g);

  const OnData on_data_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::atomic<bool> stop_{false};
};

}  // namespace yv::bench

#endif  // YV_BENCH_EPOLL_READERS_H_
