#pragma once
// glibc's malloc, calloc and realloc replaced by counting ones, for the benchmarks that report the
// allocations a request makes: every library's allocations are seen this way, expat's and
// OpenSSL's included, not only operator new's. Included by one source file of each such program.

#include <atomic>
#include <cstddef>

// glibc's own entry points, which the counting functions below forward to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace vcam::bench {
inline constinit std::atomic<std::size_t> allocations{0};
}  // namespace vcam::bench

// glibc names the parameters with reserved identifiers, which these do not repeat.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,misc-definitions-in-headers)
extern "C" {
void* malloc(std::size_t n) {
  vcam::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  vcam::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  vcam::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name,misc-definitions-in-headers)
