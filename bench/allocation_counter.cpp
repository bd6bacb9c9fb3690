/*
 * Replaces the binary's global operator new and delete forms so that each allocation through new
 * adds one to a per-thread counter, which allocations() returns. A caller reads it before and
 * after some work on the same thread and takes the difference. Every new form takes memory from
 * malloc or aligned_alloc, and every delete form gives it back with free, so any pointer from
 * these forms can go to any of the delete forms.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
// thread_local, so a thread's count leaves out allocations made by other threads.
thread_local std::uint64_t t_allocations = 0;

void* counted(std::size_t size) {
    ++t_allocations;
    // A zero-byte request asks malloc for 1 byte so a usable pointer comes back; a failure throws
    // bad_alloc, as throwing new must.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* counted_aligned(std::size_t size, std::align_val_t align) {
    ++t_allocations;
    std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc needs a size that is a multiple of the alignment: size 100 with alignment 64
    // becomes (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace zorva::bench {
std::uint64_t allocations() { return t_allocations; }
}  // namespace zorva::bench

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// The nothrow forms are counted too, but on failure they return null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++t_allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    ++t_allocations;
    return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
// The size and alignment arguments are ignored because free releases blocks from both malloc and
// aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
