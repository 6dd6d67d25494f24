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
    std::lock_guard<std::mutex> lock(m_lock);
    return m_objects.emplace(key, std::move(object)).second;
  }

  // One object under several keys (a movie under its tracks' and media's
  // handles too): all of them or, when one is taken or memory runs out,
  // none.
  bool AddUnder(std::span<const Key> keys, const std::shared_ptr<T>& object) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Key& k : keys)
      if (m_objects.count(k)) return false;
    size_t added = 0;
    try {
      for (const Key& k : keys) {
        m_objects.emplace(k, object);
        ++added;
      }
    } catch (...) {
      for (size_t i = 0; i < added; ++i) m_objects.erase(keys[i]);
      throw;
    }
    return true;
  }

  std::shared_ptr<T> Find(Key key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_objects.find(key);
    return it == m_objects.end() ? nullptr : it->second;
  }

  // The first object `match` accepts, or null. `match` runs under the
  // table's lock on objects other threads may be using: it reads only what
  // is safe to read from any thread, and calls nothing of the table.
  template <typename Match>
  std::shared_ptr<T> FindIf(Match&& match) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [key, object] : m_objects)
      if (match(*object)) return object;
    return nullptr;
  }

  // What the key held (null when nothing): the caller's reference is the
  // last one unless a call on the object is still running.
  std::shared_ptr<T> Remove(Key key) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_objects.find(key);
    if (it == m_objects.end()) return nullptr;
    std::shared_ptr<T> out = std::move(it->second);
    m_objects.erase(it);
    return out;
  }

  void RemoveAll(std::span<const Key> keys) {
    std::vector<std::shared_ptr<T>> leaving;  // destroyed outside the lock
    leaving.reserve(keys.size());
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Key& k : keys) {
      auto it = m_objects.find(k);
      if (it == m_objects.end()) continue;
      leaving.push_back(std::move(it->second));
      m_objects.erase(it);
    }
  }

  // Empties the table (the engine's last stop); the objects go after the lock.
  void Clear() {
    std::unordered_map<Key, std::shared_ptr<T>> leaving;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      leaving.swap(m_objects);
    }
  }

 private:
  mutable std::mutex m_lock;  // guards m_objects
  std::unordered_map<Key, std::shared_ptr<T>> m_objects;
};

}  // namespace vxqt::engine
