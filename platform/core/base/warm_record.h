// Shared, immutable records in warm storage (yv::WarmPool): the record, its strings' objects and its
// sub-messages sit on a protobuf arena whose first block is part of the same pooled allocation as the
// shared pointer's control block, and whose further blocks come from the pool as well. A record kept for the
// day (an order in the intraday table) so takes no fresh heap memory on the path that makes it; strings
// longer than the standard library's inline capacity keep their characters on the heap.
//
// MakeSharedRecord copies the value onto the arena (a move between arenas is a copy); records that are not
// protobuf messages are made with allocate_shared over the pool. WarmMessage is a message of its own on such
// an arena, for a batch that may wait long (a command queued for a slow channel).
#ifndef YV_PLATFORM_CORE_BASE_WARM_RECORD_H_
#define YV_PLATFORM_CORE_BASE_WARM_RECORD_H_

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/core/util/warm_pool.h"

namespace core::base {

namespace detail {

inline void* WarmArenaBlock(size_t bytes) { return yv::WarmPool::Shared().Allocate(bytes); }
inline void FreeWarmArenaBlock(void* block, size_t bytes) { yv::WarmPool::Shared().Deallocate(block, bytes); }

// Options of an arena whose blocks come from the pool, starting with `first` (owned by the caller).
inline google::protobuf::ArenaOptions WarmArenaOptions(char* first, size_t first_bytes) {
  google::protobuf::ArenaOptions options;
  options.initial_block = first;
  options.initial_block_size = first_bytes;
  options.start_block_size = 512;  // the blocks after the first
  options.max_block_size = yv::WarmPool::kMaxBlock;
  options.block_alloc = &WarmArenaBlock;
  options.block_dealloc = &FreeWarmArenaBlock;
  return options;
}

template <typename V>
struct ArenaRecord {
  // Room for the arena's own header (about 250 bytes), the record and its usual strings and time stamps;
  // a bigger record continues in a pooled block.
  static constexpr size_t kFirstBlock = 512 + (sizeof(V) + 15) / 16 * 16;

  explicit ArenaRecord(V&& source) : arena(WarmArenaOptions(first_block, sizeof(first_block))) {
    record = google::protobuf::Arena::CreateMessage<V>(&arena);
    *record = std::move(source);
  }

  alignas(16) char first_block[kFirstBlock];
  google::protobuf::Arena arena;
  V* record = nullptr;
};

}  // namespace detail

// A shared, immutable copy of `value` in warm storage.
template <typename V>
std::shared_ptr<const V> MakeSharedRecord(V value) {
  if constexpr (std::is_base_of_v<google::protobuf::MessageLite, V>) {
    auto holder =
        std::allocate_shared<detail::ArenaRecord<V>>(yv::WarmAllocator<detail::ArenaRecord<V>>{}, std::move(value));
    const V* record = holder->record;
    return std::shared_ptr<const V>(std::move(holder), record);
  } else {
    return std::allocate_shared<const V>(yv::WarmAllocator<V>{}, std::move(value));
  }
}

// A message on an arena of pooled blocks. Movable; a moved-from WarmMessage holds nothing and may only be
// assigned to or destroyed.
template <typename M>
class WarmMessage {
 public:
  WarmMessage()
      : arena_(std::make_unique<google::protobuf::Arena>(detail::WarmArenaOptions(nullptr, 0))),
        message_(google::protobuf::Arena::CreateMessage<M>(arena_.get())) {}
  WarmMessage(WarmMessage&& other) noexcept
      : arena_(std::move(other.arena_)), message_(std::exchange(other.message_, nullptr)) {}
  WarmMessage& operator=(WarmMessage&& other) noexcept {
    if (this != &other) {
      Release();
      arena_ = std::move(other.arena_);
      message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
  }
  ~WarmMessage() { Release(); }

  M& operator*() const { return *message_; }
  M* operator->() const { return message_; }

 private:
  void Release() {
    message_ = nullptr;
    arena_.reset();  // destroys the message
  }

  std::unique_ptr<google::protobuf::Arena> arena_;  // empty once moved from
  M* message_ = nullptr;                            // on *arena_
};

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_WARM_RECORD_H_
