// The engine's table of live objects behind one kind of opaque handle
// (movies, files, memory, graphics worlds, extractions, converters).
//
// A call looks its handle up first, so a stale or foreign handle is an
// answer (null), never a dangling pointer: the shared_ptr a look-up returns
// keeps the object alive for that call even when another thread disposes of
// it meanwhile. The table's mutex guards the map only; no object's code runs
// under it, and what leaves the table is destroyed after the lock is let go.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vxqt::engine {

template <typename T, typename Key = const void*>
class HandleTable {
 public:
  // False (and nothing added) when the key is taken. May throw bad_alloc.
  bool Add(Key key, std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(lock_);
    return objects_.emplace(key, std::move(object)).second;
  }

  // One object under several keys (a movie under its tracks' and media's
  // handles too): all of them or, when one is taken or memory runs out,
  // none.
  bool AddUnder(std::span<const Key> keys, const std::shared_ptr<T>& object) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const Key& k : keys)
      if (objects_.count(k)) return false;
    size_t added = 0;
    try {
      for (const Key& k : keys) {
        objects_.emplace(k, object);
        ++added;
      }
    } catch (...) {
      for (size_t i = 0; i < added; ++i) objects_.erase(keys[i]);
      throw;
    }
    return true;
  }

  std::shared_ptr<T> Find(Key key) const {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = objects_.find(key);
    return it == objects_.end() ? nullptr : it->second;
  }

  // The first object `match` accepts, or null. `match` runs under the
  // table's lock on objects other threads may be using: it reads only what
  // is safe to read from any thread, and calls nothing of the table.
  template <typename Match>
  std::shared_ptr<T> FindIf(Match&& match) const {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [key, object] : objects_)
      if (match(*object)) return object;
    return nullptr;
  }

  // What the key held (null when nothing): the caller's reference is the
  // last one unless a call on the object is still running.
  std::shared_ptr<T> Remove(Key key) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> out = std::move(it->second);
    objects_.erase(it);
    return out;
  }

  void RemoveAll(std::span<const Key> keys) {
    std::vector<std::shared_ptr<T>> leaving;  // destroyed outside the lock
    leaving.reserve(keys.size());
    std::lock_guard<std::mutex> lock(lock_);
    for (const Key& k : keys) {
      auto it = objects_.find(k);
      if (it == objects_.end()) continue;
      leaving.push_back(std::move(it->second));
      objects_.erase(it);
    }
  }

  // Empties the table (the engine's last stop); the objects go after the lock.
  void Clear() {
    std::unordered_map<Key, std::shared_ptr<T>> leaving;
    {
      std::lock_guard<std::mutex> lock(lock_);
      leaving.swap(objects_);
    }
  }

 private:
  mutable std::mutex lock_;  // guards objects_
  std::unordered_map<Key, std::shared_ptr<T>> objects_;
};

}  // namespace vxqt::engine
