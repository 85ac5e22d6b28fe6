// ConcurrentMap and ConcurrentValue: the containers of live trading state that several owners share (the
// trade gateway writes them from channel reports; risk control and performance statistics read them).
//
// Both are thread-safe. Each guards its contents with one reader-writer lock; readers always get copies,
// never references into the container, so a record read here can be used after the lock is gone. The
// callbacks of Update, Upsert, EraseIf and ForEach run while the lock is held: they must be short, must
// not block (no I/O, no channel or remote call) and must not touch the same container again.
//
// ConcurrentMap can keep its entries ranked as well: with a Rank functor (Rank{}(const V&) gives a value
// ordered by operator<, a larger rank being newer), every write keeps an ordered index up to date (O(log n)
// per write) and NewestFirst visits the newest entries in O(visited), without looking at the rest.
//
// A map made with kShared keeps each value behind a shared pointer to a const record, so two maps can hold
// one copy of the same record (SetShared with the same pointer). Its contract is the same as any map's:
// readers get copies, and a write through one map (Set, Update, Upsert) puts a new record in that map
// alone, never changing what the other holds.
#ifndef YV_PLATFORM_CORE_BASE_CONCURRENT_MAP_H_
#define YV_PLATFORM_CORE_BASE_CONCURRENT_MAP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::base {

namespace detail {

// How a map holds its values: in its nodes, or behind shared pointers to const records.
template <typename V, bool kShared>
struct Slots {
  using Slot = V;
  static const V& Of(const Slot& slot) { return slot; }
  static Slot Make(V&& value) { return std::move(value); }
};

template <typename V>
struct Slots<V, true> {
  using Slot = std::shared_ptr<const V>;
  static const V& Of(const Slot& slot) { return *slot; }
  static Slot Make(V&& value) { return std::make_shared<const V>(std::move(value)); }
};

// The ordered index of a ranked map: one element per entry, pointing at the entry's node (nodes of an
// unordered_map stay put until erased), newest rank first, equal ranks by key ascending.
template <typename K, typename V, typename Rank, typename S>
struct RankIndex {
  using Node = std::pair<const K, typename S::Slot>;
  using RankValue = std::decay_t<decltype(std::declval<const Rank&>()(std::declval<const V&>()))>;
  using Element = std::pair<RankValue, const Node*>;
  struct Newer {
    bool operator()(const Element& a, const Element& b) const {
      if (a.first < b.first) return false;
      if (b.first < a.first) return true;
      return std::less<K>{}(a.second->first, b.second->first);
    }
  };

  using Set = std::set<Element, Newer>;
  using Iterator = typename Set::iterator;

  static RankValue Of(const Node& node) { return Rank{}(S::Of(node.second)); }
  // A new entry is most often the newest, placed at the front without a search; the records of one batch
  // share their time and come with rising keys, so one that is not newer than the front most often goes
  // right after the entry added before it.
  void Add(const Node& node) {
    Element element(Of(node), &node);
    Iterator hint = set.begin();
    if (last_added != set.end() && !Newer{}(element, *hint)) hint = std::next(last_added);
    last_added = set.emplace_hint(hint, std::move(element));
  }
  // Call while `node` still holds the value it was added (or last moved) with.
  void Remove(const Node& node) { Erase(Element(Of(node), &node)); }
  void Move(const RankValue& before, const Node& node) {
    RankValue after = Of(node);
    if (!(before < after) && !(after < before)) return;
    Erase(Element(before, &node));
    set.emplace(std::move(after), &node);
  }
  void Clear() {
    set.clear();
    last_added = set.end();
  }

  Set set;

 private:
  void Erase(const Element& element) {
    auto it = set.find(element);
    if (it == set.end()) return;
    if (it == last_added) last_added = set.end();
    set.erase(it);
  }

  Iterator last_added = set.end();  // the entry Add placed last, while it is there
};

struct NoIndex {};

}  // namespace detail

template <typename K, typename V, typename Hash = std::hash<K>, typename Rank = void, bool kShared = false>
class ConcurrentMap {
  static constexpr bool kRanked = !std::is_void_v<Rank>;
  using S = detail::Slots<V, kShared>;

 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A copy of the value under `key`, or nullopt.
  std::optional<V> Get(const K& key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return S::Of(it->second);
  }

  // Runs fn(const V&) on the value under `key` under the read lock (to read a field without copying the
  // record); false, without calling fn, when the key is absent.
  template <typename F>
  bool Read(const K& key, F&& fn) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    fn(S::Of(it->second));
    return true;
  }

  bool Contains(const K& key) const {
    std::shared_lock lock(mutex_);
    return map_.find(key) != map_.end();
  }

  // Stores `value` under `key`, replacing what was there.
  void Set(const K& key, V value) { SetEntry(key, S::Make(std::move(value))); }
  void Set(K&& key, V value) { SetEntry(std::move(key), S::Make(std::move(value))); }

  // Shared maps only: stores `record` itself under `key` (another map may hold the same record).
  void SetShared(K key, std::shared_ptr<const V> record)
    requires kShared
  {
    SetEntry(std::move(key), std::move(record));
  }

  // Stores `value` only when `key` is absent; true when it was stored.
  bool Insert(const K& key, V value) {
    std::unique_lock lock(mutex_);
    if (map_.find(key) != map_.end()) return false;
    auto it = map_.emplace(key, S::Make(std::move(value))).first;
    if constexpr (kRanked) index_.Add(*it);
    return true;
  }

  // Removes `key`; true when it was there.
  bool Erase(const K& key) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    if constexpr (kRanked) index_.Remove(*it);
    map_.erase(it);
    return true;
  }

  // Removes `key` and hands its value over, or nullopt when absent.
  std::optional<V> Take(const K& key) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if constexpr (kRanked) index_.Remove(*it);
    std::optional<V> value;
    if constexpr (kShared) {
      value.emplace(*it->second);
    } else {
      value.emplace(std::move(it->second));
    }
    map_.erase(it);
    return value;
  }

  // Runs fn(V&) on the value under `key` under the lock (a read-modify-write that no other writer can
  // interleave); false, without calling fn, when the key is absent.
  template <typename F>
  bool Update(const K& key, F&& fn) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    if constexpr (kRanked) {
      auto before = index_.Of(*it);
      Modify(it->second, fn);
      index_.Move(before, *it);
    } else {
      Modify(it->second, fn);
    }
    return true;
  }

  // Runs fn(V&, bool inserted) on the value under `key`, default-constructing it first when absent;
  // returns a copy of the value as fn left it.
  template <typename F>
  V Upsert(const K& key, F&& fn) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key);
    if constexpr (kShared) {
      if (inserted) it->second = std::make_shared<const V>();
    }
    const bool was_inserted = inserted;
    auto modify = [&](V& value) { fn(value, was_inserted); };
    if constexpr (kRanked) {
      if (inserted) index_.Add(*it);
      auto before = index_.Of(*it);
      Modify(it->second, modify);
      index_.Move(before, *it);
    } else {
      Modify(it->second, modify);
    }
    return S::Of(it->second);
  }

  // Removes every entry for which pred(const K&, const V&) is true; returns how many went.
  template <typename P>
  size_t EraseIf(P&& pred) {
    std::unique_lock lock(mutex_);
    if constexpr (kRanked) {
      return std::erase_if(map_, [&](const auto& entry) {
        if (!pred(entry.first, S::Of(entry.second))) return false;
        index_.Remove(entry);
        return true;
      });
    } else {
      return std::erase_if(map_, [&](const auto& entry) { return pred(entry.first, S::Of(entry.second)); });
    }
  }

  // Calls fn(const K&, const V&) for each entry, in no fixed order, under the read lock.
  template <typename F>
  void ForEach(F&& fn) const {
    std::shared_lock lock(mutex_);
    for (const auto& [key, slot] : map_) fn(key, S::Of(slot));
  }

  // Ranked maps only: calls fn(const K&, const V&) for the entries from the highest rank down (equal ranks
  // by key ascending), at most `limit` of them (0: all), under the read lock.
  template <typename F>
  void NewestFirst(size_t limit, F&& fn) const
    requires kRanked
  {
    std::shared_lock lock(mutex_);
    size_t visited = 0;
    for (const auto& element : index_.set) {
      if (limit != 0 && visited == limit) break;
      fn(element.second->first, S::Of(element.second->second));
      ++visited;
    }
  }

  // Ranked maps only: calls fn(const K&, const V&) for the entries from the highest rank down, as
  // NewestFirst does, until fn answers false; under the read lock.
  template <typename F>
  void NewestFirstWhile(F&& fn) const
    requires kRanked
  {
    std::shared_lock lock(mutex_);
    for (const auto& element : index_.set) {
      if (!fn(element.second->first, S::Of(element.second->second))) break;
    }
  }

  // Copies of all entries, in no fixed order.
  std::vector<std::pair<K, V>> Snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<K, V>> entries;
    entries.reserve(map_.size());
    for (const auto& [key, slot] : map_) entries.emplace_back(key, S::Of(slot));
    return entries;
  }

  // Copies of all values, in no fixed order.
  std::vector<V> Values() const {
    std::shared_lock lock(mutex_);
    std::vector<V> values;
    values.reserve(map_.size());
    for (const auto& entry : map_) values.push_back(S::Of(entry.second));
    return values;
  }

  std::vector<K> Keys() const {
    std::shared_lock lock(mutex_);
    std::vector<K> keys;
    keys.reserve(map_.size());
    for (const auto& entry : map_) keys.push_back(entry.first);
    return keys;
  }

  size_t Size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

  bool Empty() const { return Size() == 0; }

  void Clear() {
    std::unique_lock lock(mutex_);
    if constexpr (kRanked) index_.Clear();
    map_.clear();
  }

 private:
  // Runs fn(V&) on the value of `slot`; a shared map's record is copied, changed and replaced, so a map that
  // holds the same record keeps it as it was.
  template <typename F>
  static void Modify(typename S::Slot& slot, F&& fn) {
    if constexpr (kShared) {
      V value = *slot;
      fn(value);
      slot = std::make_shared<const V>(std::move(value));
    } else {
      fn(slot);
    }
  }

  template <typename Key>
  void SetEntry(Key&& key, typename S::Slot&& value) {
    std::unique_lock lock(mutex_);
    if constexpr (kRanked) {
      // One look-up: the key (and value) are taken only when the key is new.
      auto [it, inserted] = map_.try_emplace(std::forward<Key>(key), std::move(value));
      if (inserted) {
        index_.Add(*it);
      } else {
        auto before = index_.Of(*it);
        it->second = std::move(value);
        index_.Move(before, *it);
      }
    } else {
      map_.insert_or_assign(std::forward<Key>(key), std::move(value));
    }
  }

  mutable std::shared_mutex mutex_;
  // guarded by mutex_
  std::unordered_map<K, typename S::Slot, Hash> map_;
  // guarded by mutex_; an element for every entry of map_
  [[no_unique_address]] std::conditional_t<kRanked, detail::RankIndex<K, V, Rank, S>, detail::NoIndex> index_;
};

// One value behind a reader-writer lock, with the same copy-out contract as ConcurrentMap.
template <typename T>
class ConcurrentValue {
 public:
  ConcurrentValue() = default;
  explicit ConcurrentValue(T value) : value_(std::move(value)) {}
  ConcurrentValue(const ConcurrentValue&) = delete;
  ConcurrentValue& operator=(const ConcurrentValue&) = delete;

  // A copy of the value.
  T Get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void Set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

  // Runs fn(T&) under the lock; returns a copy of the value as fn left it.
  template <typename F>
  T Update(F&& fn) {
    std::unique_lock lock(mutex_);
    fn(value_);
    return value_;
  }

  // Runs fn(const T&) under the read lock and returns its result (to read one field without copying all).
  template <typename F>
  auto Read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(static_cast<const T&>(value_));
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_CONCURRENT_MAP_H_
