/*
 * Builds a new buffer with A's bytes followed by B's, allocating only once.
 */
#include "commtypes.h"

TBytes ConcatenateBytes(const TBytes& A, const TBytes& B) {
    TBytes result;
    result.reserve(A.size() + B.size());
    result.insert(result.end(), A.begin(), A.end());
    result.insert(result.end(), B.begin(), B.end());
    return result;
}
