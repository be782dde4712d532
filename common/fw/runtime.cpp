// The few C library functions the compiler emits calls to (structure copies, zeroed records), for
// the firmware images, which link no C library.
//
// The copies and fills are single string instructions in inline assembly, so the optimizer cannot
// recognise them as a copy loop and turn them back into a call to themselves. The direction flag is
// clear on entry, as the firmware calling convention requires, and is left clear.
#include <stddef.h>

extern "C" {

void* memcpy(void* Destination, const void* Source, size_t Count) {
  void* D = Destination;
  const void* S = Source;
  __asm__ __volatile__("rep movsb" : "+D"(D), "+S"(S), "+c"(Count) : : "memory");
  return Destination;
}

void* memset(void* Destination, int Value, size_t Count) {
  void* D = Destination;
  __asm__ __volatile__("rep stosb" : "+D"(D), "+c"(Count) : "a"((unsigned char)Value) : "memory");
  return Destination;
}

void* memmove(void* Destination, const void* Source, size_t Count) {
  unsigned char* D = (unsigned char*)Destination;
  const unsigned char* S = (const unsigned char*)Source;
  if (Count == 0 || D == S) {
    return Destination;
  }
  if (D < S || D >= S + Count) {
    // No overlap that a forward copy would overwrite before reading.
    __asm__ __volatile__("rep movsb" : "+D"(D), "+S"(S), "+c"(Count) : : "memory");
  } else {
    // The destination starts inside the source: copy from the last byte down.
    D += Count - 1;
    S += Count - 1;
    __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(D), "+S"(S), "+c"(Count) : : "memory");
  }
  return Destination;
}

// A byte loop; no_builtin keeps the optimizer from replacing it with a call to memcmp or bcmp.
__attribute__((no_builtin)) int memcmp(const void* First, const void* Second, size_t Count) {
  const unsigned char* A = (const unsigned char*)First;
  const unsigned char* B = (const unsigned char*)Second;
  for (size_t I = 0; I < Count; I++) {
    if (A[I] != B[I]) {
      return A[I] < B[I] ? -1 : 1;
    }
  }
  return 0;
}

}  // extern "C"
