// Test programs whose allocations can be refused: linking the library
// vxqt_test_refusing_new replaces every plain and nothrow form of operator
// new and delete for the whole process (a module or engine loaded later binds
// to them too) with malloc and free, counting the blocks still allocated.
// Only programs of their own link it.
#pragma once

namespace vxqt::test {

// Refuses every allocation while it lives.
class NoMemory {
 public:
  NoMemory();
  ~NoMemory();
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

// Refuses the n-th allocation from now on (0: none); RefusalReached says
// whether it came.
void RefuseAllocation(int n);
bool RefusalReached();
// Blocks from operator new not yet deleted.
long LiveAllocations();

}  // namespace vxqt::test
