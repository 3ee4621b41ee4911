/*
 * Computes an unsigned integer power by repeated squaring, wrapping modulo 2^32.
 */
#include "intutils.h"

uint32_t Power(int32_t Base, uint32_t Exponent) {
    uint32_t result = 1;
    uint32_t base = static_cast<uint32_t>(Base);
    while (Exponent != 0) {
        if ((Exponent & 1u) != 0)
            result *= base;
        Exponent >>= 1;
        base *= base;
    }
    return result;
}
