#pragma once
// Which SIMD width the kernels use (index, shading, camera), chosen once at
// run time: AVX2 when the processor has it, SSE2 (every x86-64) otherwise or
// when the environment variable SOLVANE_SIMD is set to "sse2". Both give the
// same answers bit for bit; the variable lets tests and users run the other
// path.

// True when the AVX2 kernels run.
bool simd_uses_avx2();

// The same answer kept in a constant set before main, for the tests that
// ask for every ray. Read by a static initialiser before it is set, it is
// false, which only picks the SSE2 kernels: both give the same bits.
extern const bool kSimdUsesAvx2;
