// LazyDeque<T>: a double-ended queue that allocates nothing until its first element arrives (a std::deque
// allocates over 500 bytes when it is made), for the per-session queues, which stay empty for most of the
// sessions of a broker with thousands of idle clients. Once used, the storage is kept until clear().
//
// Not thread-safe; its owner's lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace yv::broker {

template <typename T>
class LazyDeque {
 public:
  bool empty() const { return !d_ || d_->empty(); }
  size_t size() const { return d_ ? d_->size() : 0; }
  // front and pop_front need a non-empty queue.
  T& front() { return d_->front(); }
  const T& front() const { return d_->front(); }
  void pop_front() { d_->pop_front(); }
  void push_back(T value) {
    if (!d_) d_ = std::make_unique<std::deque<T>>();
    d_->push_back(std::move(value));
  }
  // Removes every element equal to `value`.
  void Erase(const T& value) {
    if (d_) std::erase(*d_, value);
  }
  // Removes everything and gives the storage back.
  void clear() { d_.reset(); }

 private:
  std::unique_ptr<std::deque<T>> d_;
};

}  // namespace yv::broker
