#include "platform/backtest/model/encoded_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

namespace yv::backtest {
namespace {

constexpr uint32_t kDataTag = (1 << 3) | 2;  // field 1, length-delimited
constexpr size_t kFirstChunk = size_t{4} << 10;
constexpr size_t kLastSmallChunk = size_t{256} << 10;
constexpr size_t kLargeChunk = size_t{2} << 20;
constexpr size_t kMaxHead = 1 + 5;  // the tag and a 32-bit length

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Large chunks of released lists, kept for the next ones: a process runs one large backtest after another, and
// writing into pages that are already faulted in costs nothing beyond the writing. At most kCachedChunks are
// kept (64 MiB); only chunks of exactly kLargeChunk bytes go in.
constexpr size_t kCachedChunks = 32;

struct ChunkCache {
  std::mutex mu;
  std::vector<void*> chunks;
};

ChunkCache& Cache() {
  static ChunkCache* cache = new ChunkCache();  // never destroyed: lists may be released during exit
  return *cache;
}

void* TakeCached() {
  ChunkCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.chunks.empty()) return nullptr;
  void* p = cache.chunks.back();
  cache.chunks.pop_back();
  return p;
}

void FreeChunk(void* p, size_t capacity) {
  if (capacity == kLargeChunk) {
    ChunkCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.chunks.size() < kCachedChunks) {
      cache.chunks.push_back(p);
      return;
    }
  }
  std::free(p);
}

uint8_t* Allocate(size_t capacity) {
  if (capacity == kLargeChunk) {
    if (void* p = TakeCached()) return static_cast<uint8_t*>(p);
  }
  if (capacity < kLargeChunk) {
    void* p = std::malloc(capacity);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  const size_t rounded = (capacity + kLargeChunk - 1) / kLargeChunk * kLargeChunk;
  void* p = std::aligned_alloc(kLargeChunk, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: without huge pages, or on a kernel without MADV_POPULATE_WRITE, the pages come on first touch.
  // A chunk is written through from its start, so faulting it in at once costs nothing it would not cost anyway,
  // and one request for the whole chunk is far cheaper than a fault per page (on a virtual machine above all).
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  (void)madvise(p, rounded, MADV_POPULATE_WRITE);
  return static_cast<uint8_t*>(p);
}

}  // namespace

EncodedList::~EncodedList() { Release(); }

EncodedList::EncodedList(EncodedList&& other) noexcept
    : chunks_(std::move(other.chunks_)), size_(other.size_), count_(other.count_) {
  other.chunks_.clear();
  other.size_ = other.count_ = 0;
}

EncodedList& EncodedList::operator=(EncodedList&& other) noexcept {
  if (this != &other) {
    Release();
    chunks_ = std::move(other.chunks_);
    size_ = other.size_;
    count_ = other.count_;
    other.chunks_.clear();
    other.size_ = other.count_ = 0;
  }
  return *this;
}

void EncodedList::Release() {
  for (Chunk& c : chunks_) FreeChunk(c.data, c.capacity);
  chunks_.clear();
}

uint8_t* EncodedList::Reserve(size_t n) {
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < n) {
    // Small lists stay small; a list that outgrows the small chunks goes on in large ones soon.
    size_t capacity = chunks_.empty()                              ? kFirstChunk
                      : chunks_.back().capacity >= kLastSmallChunk ? kLargeChunk
                                                                   : chunks_.back().capacity * 4;
    capacity = std::max(capacity, n);
    chunks_.push_back(Chunk{Allocate(capacity), capacity, 0});
  }
  return chunks_.back().data + chunks_.back().used;
}

void EncodedList::Append(const google::protobuf::MessageLite& record) {
  const size_t size = record.ByteSizeLong();
  uint8_t* at = Reserve(size + kMaxHead);
  at[0] = static_cast<uint8_t>(kDataTag);
  uint8_t* body = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), at + 1);
  record.SerializeWithCachedSizesToArray(body);
  const size_t written = static_cast<size_t>(body - at) + size;
  chunks_.back().used += written;
  size_ += written;
  ++count_;
}

std::string EncodedList::ToString() const {
  std::string out;
  out.reserve(size_);
  for (const Chunk& c : chunks_) out.append(reinterpret_cast<const char*>(c.data), c.used);
  return out;
}

void EncodedList::ForEachPiece(const std::function<void(std::string_view)>& visit) const {
  for (const Chunk& c : chunks_) {
    if (c.used > 0) visit(std::string_view(reinterpret_cast<const char*>(c.data), c.used));
  }
}

bool EncodedList::DecodeInto(google::protobuf::MessageLite* list) const {
  list->Clear();
  // Elements never straddle chunks, so each chunk decodes on its own and the pieces merge.
  for (const Chunk& c : chunks_) {
    if (c.used == 0) continue;
    google::protobuf::io::CodedInputStream in(c.data, static_cast<int>(c.used));
    if (!list->MergeFromCodedStream(&in)) return false;
  }
  return true;
}

}  // namespace yv::backtest
