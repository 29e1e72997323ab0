/*
 * Picks AVX2 or SSE2 from the environment variable and the processor.
 */
#include "Solvane/support/simd_support.h"

#include <cstdlib>
#include <cstring>

namespace {

bool avx2_chosen()
{
    const char* forced = std::getenv("SOLVANE_SIMD");
    if (forced != nullptr && std::strcmp(forced, "sse2") == 0)
        return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

} // namespace

bool simd_uses_avx2()
{
    // Decided on the first call; changing the variable later has no effect.
    static const bool avx2 = avx2_chosen();
    return avx2;
}

const bool kSimdUsesAvx2 = simd_uses_avx2();
