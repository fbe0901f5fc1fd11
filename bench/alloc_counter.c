/* Counts allocations by standing in front of the C library's allocator.
 * The executable's definitions win over libc's for every module of the
 * process, the shared library and the C++ runtime included, so each
 * operator new is counted through the malloc it calls. Freeing is left to
 * the C library as it is. */
#include "alloc_counter.h"

#if defined(__linux__) && !defined(SDK_BENCH_NO_ALLOC_HOOK)

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

static atomic_ullong g_allocations;

void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);

#define EXPORTED __attribute__((visibility("default")))

static void counted(void) { atomic_fetch_add_explicit(&g_allocations, 1, memory_order_relaxed); }

EXPORTED void* malloc(size_t n) {
  counted();
  return __libc_malloc(n);
}

EXPORTED void* calloc(size_t count, size_t n) {
  counted();
  return __libc_calloc(count, n);
}

EXPORTED void* realloc(void* p, size_t n) {
  counted();
  return __libc_realloc(p, n);
}

EXPORTED void* memalign(size_t alignment, size_t n) {
  counted();
  return __libc_memalign(alignment, n);
}

EXPORTED void* aligned_alloc(size_t alignment, size_t n) {
  counted();
  return __libc_memalign(alignment, n);
}

EXPORTED int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  counted();
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

int benchAllocationsCounted(void) { return 1; }

uint64_t benchAllocationCount(void) { return atomic_load_explicit(&g_allocations, memory_order_relaxed); }

#else

int benchAllocationsCounted(void) { return 0; }

uint64_t benchAllocationCount(void) { return 0; }

#endif
