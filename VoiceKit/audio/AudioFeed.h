#pragma once

#include <cstddef>

namespace qv {

// A live recognition request that listens along while the recorder captures: it is handed every
// converted block (16 kHz mono floats) on the capture thread, before anyone else sees it, so an
// implementation must be safe to call from there and must return quickly.
struct AudioFeed {
  virtual ~AudioFeed() = default;
  virtual void append(const float* samples, size_t count) = 0;
};

}  // namespace qv
