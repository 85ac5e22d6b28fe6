// AnswerQueue: the completion queue for the answers of outgoing asynchronous calls, and the one thread that
// takes them.
//
// The thread waits on the queue only while an answer is due: a thread waiting on a completion queue takes its
// turn at reading the process's connections, and would hand each call it read to the RPC door's threads.
// (gRPC's callback API keeps threads of its own waiting so, which is why this process's clients use none.)
//
// Use: Expect() before starting a call whose answer comes to get() with a tag; the thread then runs `take`
// with that tag and the operation's ok. Thread-safe.
#ifndef YV_PLATFORM_CORE_AUTH_ANSWER_QUEUE_H_
#define YV_PLATFORM_CORE_AUTH_ANSWER_QUEUE_H_

#include <grpcpp/completion_queue.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace yv::rpc {

class AnswerQueue {
 public:
  using Take = std::function<void(void* tag, bool ok)>;

  explicit AnswerQueue(Take take);
  // Waits until every answer that is due has been taken, then ends the thread.
  ~AnswerQueue();
  AnswerQueue(const AnswerQueue&) = delete;
  AnswerQueue& operator=(const AnswerQueue&) = delete;

  grpc::CompletionQueue* get() { return &queue_; }
  // One more answer is due on get().
  void Expect();

 private:
  void Run();

  Take take_;
  grpc::CompletionQueue queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t due_ = 0;         // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // last: started once the rest is made
};

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_ANSWER_QUEUE_H_
