// The program's heap: every block the engine, the screen and the rebuild take comes from here.
// A request the budget cannot meet yields no block (nullptr) instead of ending the program;
// callers check the largest free block first and test the block they get.
#pragma once
#include <cstdint>

namespace kevsan {

// Size of the heap's allocation granule: requests are counted rounded up to it.
inline constexpr uint32_t HeapGranule = 8;

void* HeapAlloc(uint32_t size);  // nullptr when the budget has no room
void HeapFree(void* block);      // nullptr is ignored
uint32_t HeapTotalFree();
uint32_t HeapLargestFree();

// The budget (bytes); tests shrink it to reach the low-memory paths.
void SetHeapBudget(uint32_t bytes);
uint32_t HeapBudget();
uint32_t HeapUsed();
inline constexpr uint32_t DefaultHeapBudget = 16u * 1024u * 1024u;

}  // namespace kevsan
