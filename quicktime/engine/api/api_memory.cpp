// Memory Manager handles and blocks. A Handle points at the first field of
// its block (the master pointer); every call checks the handle against the
// set of live ones first, so a stale or foreign handle is an error.
//
// Blocks keep their capacity when they shrink, so a handle whose size goes
// down and back up within what it held never moves: the sound converter
// feed keeps one address for its whole conversion.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quicktime/engine/core/handle_table.h"
#include "quicktime/engine/core/objects.h"
#include "quicktime/engine_api.h"

namespace vxqt::engine {
namespace {

struct HandleBlock {
  char* data = nullptr;  // the master pointer: a Handle is &data
  size_t size = 0;
  size_t capacity = 0;
  bool locked = false;
  // What GetMediaSample last read into the handle: where its samples came
  // from and their sizes. Valid while `notedData` is set: published once
  // they are written, withdrawn first by a resize. The converter's look-up
  // compares only the two atomics, so it may scan handles other threads are
  // using.
  NotedRun run;
  std::atomic<const void*> notedData{nullptr};  // the bytes they describe
  std::atomic<size_t> notedBytes{0};            // how many

  HandleBlock() = default;
  HandleBlock(const HandleBlock&) = delete;
  HandleBlock& operator=(const HandleBlock&) = delete;
  ~HandleBlock() { std::free(data); }
};

struct PtrBlock {
  void* data = nullptr;  // the Ptr
  size_t size = 0;

  PtrBlock() = default;
  PtrBlock(const PtrBlock&) = delete;
  PtrBlock& operator=(const PtrBlock&) = delete;
  ~PtrBlock() { std::free(data); }
};

// Both live as long as the engine is loaded. Handles are keyed by the
// Handle (the master pointer's address), blocks by the Ptr.
HandleTable<HandleBlock> g_handles;
HandleTable<PtrBlock> g_blocks;

std::shared_ptr<HandleBlock> BlockOf(Handle h) { return h == nullptr ? nullptr : g_handles.Find(h); }

Handle MakeHandle(Size byteCount, bool clear) {
  if (byteCount < 0) {
    SetMemError(paramErr);
    return nullptr;
  }
  auto block = std::make_shared<HandleBlock>();
  const size_t capacity = byteCount > 0 ? static_cast<size_t>(byteCount) : 1;
  block->data = static_cast<char*>(clear ? std::calloc(1, capacity) : std::malloc(capacity));
  if (block->data == nullptr) {
    SetMemError(memFullErr);
    return nullptr;
  }
  block->size = static_cast<size_t>(byteCount);
  block->capacity = capacity;
  Handle h = &block->data;
  g_handles.Add(h, std::move(block));  // a live block's address is no other's key
  SetMemError(noErr);
  return h;
}

Ptr MakePtr(Size byteCount, bool clear) {
  if (byteCount < 0) {
    SetMemError(paramErr);
    return nullptr;
  }
  auto block = std::make_shared<PtrBlock>();
  const size_t size = static_cast<size_t>(byteCount);
  block->data = clear ? std::calloc(1, size > 0 ? size : 1) : std::malloc(size > 0 ? size : 1);
  if (block->data == nullptr) {
    SetMemError(memFullErr);
    return nullptr;
  }
  block->size = size;
  Ptr p = static_cast<Ptr>(block->data);
  g_blocks.Add(p, std::move(block));
  SetMemError(noErr);
  return p;
}

}  // namespace

void ReleaseAllMemory() {
  g_handles.Clear();
  g_blocks.Clear();
}

bool IsHandle(Handle h) { return BlockOf(h) != nullptr; }

OSErr ResizeHandle(Handle h, size_t size) {
  auto block = BlockOf(h);
  if (block == nullptr) return nilHandleErr;
  if (size > static_cast<size_t>(INT32_MAX)) return memFullErr;
  block->notedData.store(nullptr, std::memory_order_release);  // the bytes are about to change
  if (size <= block->capacity) {
    block->size = size;
    return noErr;
  }
  if (block->locked) return memLockedErr;
  char* grown = static_cast<char*>(std::realloc(block->data, size));
  if (grown == nullptr) return memFullErr;
  block->data = grown;
  block->size = size;
  block->capacity = size;
  return noErr;
}

void NoteSoundRun(Handle h, const NotedRun& run) {
  auto block = BlockOf(h);
  if (!block) return;
  block->notedData.store(nullptr, std::memory_order_release);
  block->run = run;
  block->notedBytes.store(block->size, std::memory_order_relaxed);
  block->notedData.store(block->data, std::memory_order_release);
}

bool NotedSoundRun(const void* data, size_t bytes, NotedRun* run) {
  *run = NotedRun{};
  if (data == nullptr || bytes == 0) return false;
  auto block = g_handles.FindIf([&](const HandleBlock& b) {
    return b.notedData.load(std::memory_order_acquire) == data && b.notedBytes.load(std::memory_order_relaxed) == bytes;
  });
  if (!block) return false;
  *run = block->run;
  return true;
}

OSErr SetHandleBytes(Handle h, const void* data, size_t size) {
  const OSErr err = ResizeHandle(h, size);
  if (err != noErr) return err;
  if (size > 0) std::memcpy(*h, data, size);
  return noErr;
}

Handle NewHandle(Size byteCount) { return MakeHandle(byteCount, false); }
Handle NewHandleClear(Size byteCount) { return MakeHandle(byteCount, true); }

void DisposeHandle(Handle h) {
  // Freed here unless a call on it is still running.
  SetMemError(h != nullptr && g_handles.Remove(h) ? noErr : nilHandleErr);
}

void HLock(Handle h) {
  auto block = BlockOf(h);
  if (block) block->locked = true;
  SetMemError(block ? noErr : nilHandleErr);
}

void HUnlock(Handle h) {
  auto block = BlockOf(h);
  if (block) block->locked = false;
  SetMemError(block ? noErr : nilHandleErr);
}

void HLockHi(Handle h) { HLock(h); }

void MoveHHi(Handle h) {
  // Nothing to move in a flat address space; only the check remains.
  auto block = BlockOf(h);
  SetMemError(block ? (block->locked ? memLockedErr : noErr) : nilHandleErr);
}

Size GetHandleSize(Handle h) {
  auto block = BlockOf(h);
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

void DisposePtr(Ptr p) { SetMemError(p != nullptr && g_blocks.Remove(p) ? noErr : memAdrErr); }

Size GetPtrSize(Ptr p) {
  auto block = p == nullptr ? nullptr : g_blocks.Find(p);
  SetMemError(block ? noErr : memAdrErr);
  return block ? static_cast<Size>(block->size) : 0;
}

void BlockMove(const void* srcPtr, void* destPtr, Size byteCount) {
  if (srcPtr != nullptr && destPtr != nullptr && byteCount > 0)
    std::memmove(destPtr, srcPtr, static_cast<size_t>(byteCount));
}

void BlockMoveData(const void* srcPtr, void* destPtr, Size byteCount) { BlockMove(srcPtr, destPtr, byteCount); }

}  // namespace vxqt::engine
