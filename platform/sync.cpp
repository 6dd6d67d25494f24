/*
 * Blocks the calling thread for at least the given milliseconds; 0 merely yields, and 0xFFFFFFFF
 * never returns.
 */
#include "platform/sync.h"

#include <chrono>
#include <thread>

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == 0xFFFFFFFFu) {  // INFINITE
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
