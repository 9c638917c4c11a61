// For tests: one frame of the engine's multiplexed output stream.
#ifndef QUILLBECK_TESTING_MUX_FRAME_H_
#define QUILLBECK_TESTING_MUX_FRAME_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qbk {

// The 8-byte header [type,0,0,0,size big-endian] and the payload; type 1 is
// standard output, 2 standard error.
inline std::string MuxFrame(int type, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  f.append(payload);
  return f;
}

}  // namespace qbk

#endif  // QUILLBECK_TESTING_MUX_FRAME_H_
