#pragma once
// Flush-to-zero for the IIR loops: decaying histories would otherwise run into
// denormals, which are slow on every processor. The previous mode comes back
// when the guard goes out of scope.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

class FlushToZero {
 public:
  FlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040);  // FTZ and DAZ
#elif defined(__aarch64__)
    uint64_t v;
    __asm__ volatile("mrs %0, fpcr" : "=r"(v));
    saved_ = v;
    v |= uint64_t(1) << 24;  // FZ
    __asm__ volatile("msr fpcr, %0" : : "r"(v));
#endif
  }
  ~FlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(uint32_t(saved_));
#elif defined(__aarch64__)
    __asm__ volatile("msr fpcr, %0" : : "r"(saved_));
#endif
  }
  FlushToZero(const FlushToZero&) = delete;
  FlushToZero& operator=(const FlushToZero&) = delete;

 private:
  uint64_t saved_ = 0;
};
