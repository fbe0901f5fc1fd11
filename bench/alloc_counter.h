/* A count of the heap allocations the whole process makes, for the
 * benchmark's claim that the library allocates nothing per packet. */
#ifndef SDK4200_BENCH_ALLOC_COUNTER_H
#define SDK4200_BENCH_ALLOC_COUNTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when allocations are counted (glibc, no sanitizer); 0 otherwise. */
int benchAllocationsCounted(void);

/* Allocations (malloc, calloc, realloc, the aligned forms, and so every
 * operator new) made by any thread since the process started. */
uint64_t benchAllocationCount(void);

#ifdef __cplusplus
}
#endif

#endif /* SDK4200_BENCH_ALLOC_COUNTER_H */
