// Integer helpers. Every function may be called from any thread.
#pragma once

#include <cstdint>

// Integer power by squaring; the arithmetic wraps modulo 2^32. Power(b, 0) = 1.
uint32_t Power(int32_t Base, uint32_t Exponent);
