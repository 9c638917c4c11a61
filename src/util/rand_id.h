// Random identifiers: lower-case hexadecimal text from the operating system's
// cryptographically secure random source.
//
// Thread safety: every call may be made from any thread; calls share
// nothing (each reads the system's source, getrandom(2), on its own).
#ifndef QUILLBECK_UTIL_RAND_ID_H_
#define QUILLBECK_UTIL_RAND_ID_H_

#include <string>

namespace qbk {

// length/2 random bytes (integer division) as two hex digits each, so an odd
// length gives one character less. Should the random source fail, the
// identifier is still made from the bytes obtained.
std::string randomIdentifierOfLength(int length);

// Ten hex digits: container names and temporary image names.
std::string randomIdentifier();

}  // namespace qbk

#endif  // QUILLBECK_UTIL_RAND_ID_H_
