#pragma once

// Replaces the global allocation functions of one test program so that tests can
// show an opener never allocates more than a fixed cap at once, whatever sizes or
// counts a hostile file claims. An allocation over the cap fails with
// std::bad_alloc and is remembered. Include from exactly one source file per program.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_cap {

inline std::atomic<std::size_t> cap{0};  // 0 = no cap
inline std::atomic<std::size_t> largestRefused{0};

// Caps every single allocation while alive.
class Scope {
public:
    explicit Scope(std::size_t bytes) {
        largestRefused = 0;
        cap = bytes;
    }
    ~Scope() { cap = 0; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    [[nodiscard]] bool anyRefused() const { return largestRefused != 0; }
};

inline void* allocate(std::size_t size) {
    const std::size_t limit = cap;
    if (limit != 0 && size > limit) {
        std::size_t seen = largestRefused;
        while (size > seen && !largestRefused.compare_exchange_weak(seen, size)) {
        }
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace allocation_cap

void* operator new(std::size_t size) { return allocation_cap::allocate(size); }
void* operator new[](std::size_t size) { return allocation_cap::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocation_cap::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocation_cap::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
