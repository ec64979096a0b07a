// Budget-tracking heap over malloc. Each block carries its counted size in a small prefix, so
// that freeing gives back exactly what was taken. The model has no fragmentation: the largest
// free block is the whole free budget.
#include "platform/heap.h"

#include <cstdlib>
#include <cstring>

namespace kevsan {

namespace {
constexpr size_t Prefix = 16;  // keeps the returned block 16-byte aligned
uint32_t g_budget = DefaultHeapBudget;
uint32_t g_used = 0;

// In 64 bits: a request near 4 GiB must not wrap round to a small count.
uint64_t Counted(uint32_t size) {
    if (size == 0) return HeapGranule;
    return (uint64_t(size) + HeapGranule - 1) / HeapGranule * HeapGranule;
}
}  // namespace

void* HeapAlloc(uint32_t size) {
    uint64_t counted = Counted(size);
    if (counted > HeapTotalFree()) return nullptr;  // also when the budget shrank below use
    auto* raw = static_cast<unsigned char*>(std::malloc(Prefix + counted));
    if (raw == nullptr) return nullptr;
    uint32_t c = static_cast<uint32_t>(counted);
    std::memcpy(raw, &c, sizeof c);
    g_used += c;
    return raw + Prefix;
}

void HeapFree(void* block) {
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - Prefix;
    uint32_t c;
    std::memcpy(&c, raw, sizeof c);
    g_used -= c;
    std::free(raw);
}

uint32_t HeapTotalFree() {
    return g_used >= g_budget ? 0 : g_budget - g_used;
}
uint32_t HeapLargestFree() {
    return HeapTotalFree();
}
void SetHeapBudget(uint32_t bytes) {
    g_budget = bytes;
}
uint32_t HeapBudget() {
    return g_budget;
}
uint32_t HeapUsed() {
    return g_used;
}

}  // namespace kevsan
