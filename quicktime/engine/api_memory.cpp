// Memory Manager handles and blocks. A Handle points at the first field of
// its block (the master pointer); every call checks the handle against the
// set of live ones first, so a stale or foreign handle is an error.
//
// Blocks keep their capacity when they shrink, so a handle whose size goes
// down and back up within what it held never moves: the sound converter
// feed keeps one address for its whole conversion.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "quicktime/engine/objects.h"

namespace vxqt::engine {
namespace {

// data has to stay the first member: BlockOf casts a Handle straight back to a HandleBlock*, which
// works only while the two addresses are equal.
struct HandleBlock {
  char* data;  // the master pointer: a Handle is &data
  size_t size;
  // Bytes allocated at data, at least 1 and never less than size.
  size_t capacity;
  bool locked;
};

struct MemoryTables {
  std::mutex lock;  // guards both sets
  std::unordered_set<HandleBlock*> handles;
  // Maps the address handed out to the size asked for, so a zero-byte block reports 0 although one
  // byte was allocated.
  std::unordered_map<void*, size_t> blocks;
};

MemoryTables g_tables;  // lives as long as the engine is loaded

MemoryTables& Tables() { return g_tables; }

// The cast pointer is only compared with the set here, not read, so a foreign value is simply not
// found. The lock ends with the look-up; the caller must keep the handle from being disposed of
// while it uses the block.
HandleBlock* BlockOf(Handle h) {
  if (h == nullptr) return nullptr;
  auto* block = reinterpret_cast<HandleBlock*>(h);
  MemoryTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.lock);
  return t.handles.count(block) ? block : nullptr;
}

Handle MakeHandle(Size byteCount, bool clear) {
  if (byteCount < 0) {
    SetMemError(paramErr);
    return nullptr;
  }
  auto* block = static_cast<HandleBlock*>(std::malloc(sizeof(HandleBlock)));
  // malloc(0) may return null, which would look like exhausted memory, so an empty handle gets one
  // byte: NewHandle(0) has size 0 and capacity 1.
  const size_t capacity = byteCount > 0 ? static_cast<size_t>(byteCount) : 1;
  char* data = block ? static_cast<char*>(clear ? std::calloc(1, capacity) : std::malloc(capacity)) : nullptr;
  // Also reached when the block itself could not be allocated; free then gets null and does
  // nothing.
  if (data == nullptr) {
    std::free(block);
    SetMemError(memFullErr);
    return nullptr;
  }
  *block = HandleBlock{data, static_cast<size_t>(byteCount), capacity, false};
  {
    MemoryTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    t.handles.insert(block);
  }
  SetMemError(noErr);
  return &block->data;
}

Ptr MakePtr(Size byteCount, bool clear) {
  if (byteCount < 0) {
    SetMemError(paramErr);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(byteCount);
  void* p = clear ? std::calloc(1, size > 0 ? size : 1) : std::malloc(size > 0 ? size : 1);
  if (p == nullptr) {
    SetMemError(memFullErr);
    return nullptr;
  }
  {
    MemoryTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    t.blocks[p] = size;
  }
  SetMemError(noErr);
  return static_cast<Ptr>(p);
}

}  // namespace

// Swapping empties both tables in one locked step, so an old handle already fails its look-up
// while the memory is freed outside the lock.
void ReleaseAllMemory() {
  std::unordered_set<HandleBlock*> handles;
  std::unordered_map<void*, size_t> blocks;
  {
    std::lock_guard<std::mutex> lock(g_tables.lock);
    handles.swap(g_tables.handles);
    blocks.swap(g_tables.blocks);
  }
  for (HandleBlock* b : handles) {
    std::free(b->data);
    std::free(b);
  }
  for (auto& [p, size] : blocks) std::free(p);
}

bool IsHandle(Handle h) { return BlockOf(h) != nullptr; }

// Returns its error without setting MemError; SetHandleSize records it. A 100-byte handle cut to
// 40 and set back to 100 keeps its address, and 101 bytes calls realloc. Both steps within the
// capacity work on a locked handle too, since nothing moves.
OSErr ResizeHandle(Handle h, size_t size) {
  HandleBlock* block = BlockOf(h);
  if (block == nullptr) return nilHandleErr;
  if (size > static_cast<size_t>(INT32_MAX)) return memFullErr;
  if (size <= block->capacity) {
    block->size = size;
    return noErr;
  }
  if (block->locked) return memLockedErr;
  char* grown = static_cast<char*>(std::realloc(block->data, size));
  // A failed realloc leaves the old bytes in place, so the handle keeps its data, size and
  // capacity.
  if (grown == nullptr) return memFullErr;
  block->data = grown;
  block->size = size;
  block->capacity = size;
  return noErr;
}

// data must not point into the handle itself: the resize may move those bytes, and memcpy allows
// no overlap. *h is read after the resize because the address may have changed. With size 0, data
// may be null.
OSErr SetHandleBytes(Handle h, const void* data, size_t size) {
  const OSErr err = ResizeHandle(h, size);
  if (err != noErr) return err;
  if (size > 0) std::memcpy(*h, data, size);
  return noErr;
}

Handle NewHandle(Size byteCount) { return MakeHandle(byteCount, false); }
Handle NewHandleClear(Size byteCount) { return MakeHandle(byteCount, true); }

void DisposeHandle(Handle h) {
  if (h == nullptr) {
    SetMemError(nilHandleErr);
    return;
  }
  auto* block = reinterpret_cast<HandleBlock*>(h);
  {
    MemoryTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    // Erasing under the lock decides who frees: a second disposal of the same handle finds nothing
    // and gets nilHandleErr.
    if (t.handles.erase(block) == 0) {
      SetMemError(nilHandleErr);
      return;
    }
  }
  std::free(block->data);
  std::free(block);
  SetMemError(noErr);
}

// The lock is a flag, not a count: one HUnlock undoes several HLock calls.
void HLock(Handle h) {
  HandleBlock* block = BlockOf(h);
  if (block) block->locked = true;
  SetMemError(block ? noErr : nilHandleErr);
}

void HUnlock(Handle h) {
  HandleBlock* block = BlockOf(h);
  if (block) block->locked = false;
  SetMemError(block ? noErr : nilHandleErr);
}

void HLockHi(Handle h) { HLock(h); }

void MoveHHi(Handle h) {
  // Nothing to move in a flat address space; only the check remains.
  HandleBlock* block = BlockOf(h);
  SetMemError(block ? (block->locked ? memLockedErr : noErr) : nilHandleErr);
}

Size GetHandleSize(Handle h) {
  HandleBlock* block = BlockOf(h);
  SetMemError(block ? noErr : nilHandleErr);
  return block ? static_cast<Size>(block->size) : 0;
}

void SetHandleSize(Handle h, Size newSize) {
  if (newSize < 0) {
    SetMemError(paramErr);
    return;
  }
  SetMemError(ResizeHandle(h, static_cast<size_t>(newSize)));
}

OSErr MemError() { return LastMemError(); }

Ptr NewPtr(Size byteCount) { return MakePtr(byteCount, false); }
Ptr NewPtrClear(Size byteCount) { return MakePtr(byteCount, true); }

void DisposePtr(Ptr p) {
  if (p == nullptr) {
    SetMemError(memAdrErr);
    return;
  }
  {
    MemoryTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    if (t.blocks.erase(p) == 0) {
      SetMemError(memAdrErr);
      return;
    }
  }
  std::free(p);
  SetMemError(noErr);
}

// A result of 0 can mean an empty block or an unknown pointer; MemError tells them apart. Null is
// never in the table, so it gives memAdrErr.
Size GetPtrSize(Ptr p) {
  MemoryTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.blocks.find(p);
  if (it == t.blocks.end()) {
    SetMemError(memAdrErr);
    return 0;
  }
  SetMemError(noErr);
  return static_cast<Size>(it->second);
}

// memmove lets the two ranges overlap. Null pointers and counts of zero or less do nothing, and
// MemError is left as it was.
void BlockMove(const void* srcPtr, void* destPtr, Size byteCount) {
  if (srcPtr != nullptr && destPtr != nullptr && byteCount > 0)
    std::memmove(destPtr, srcPtr, static_cast<size_t>(byteCount));
}

void BlockMoveData(const void* srcPtr, void* destPtr, Size byteCount) { BlockMove(srcPtr, destPtr, byteCount); }

}  // namespace vxqt::engine
