/*
 * Length of a UTF-8 sequence from its lead byte.
 */
#include "recode.h"

size_t UTF8SequenceLength(unsigned char Lead) {
    if (Lead >= 0xF0 && Lead <= 0xF7)
        return 4;
    // Leads from 0xF8 up count as one stray byte.
    if (Lead >= 0xE0)
        return Lead <= 0xEF ? 3 : 1;
    if (Lead >= 0xC0)
        return 2;
    return 1;
}
