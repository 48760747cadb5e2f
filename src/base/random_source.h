#pragma once

// A source of uniform draws for choices that need not reproduce anything on
// the client (music tracks, award rows, mode picks). The server owns one;
// tests put a scripted one in its place.

namespace tf {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform draw in [0, 1).
  virtual double random() = 0;
};

}  // namespace tf
