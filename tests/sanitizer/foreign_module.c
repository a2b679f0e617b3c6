/* A library built as the system's are (optimised, without frame pointers, not instrumented)
   that leaks one block. */
#include <stdlib.h>
#include <string.h>

void probe_leak(void) {
  char* p = malloc(91);
  memset(p, 2, 91);
  __asm__ volatile("" ::"r"(p) : "memory");
}
