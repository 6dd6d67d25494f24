/*
 * Classifies a matrix by exact zeros and signs; other matrices give identity.
 */
#include "quicktime/engine/decode/orientation.h"

namespace vxqt::engine::decode {

Orientation OrientationFromMatrix(double a, double b, double c, double d) {
  Orientation o;
  if (a == 0 && d == 0 && b != 0 && c != 0) {
    // x' = c·y, y' = b·x.
    o.transpose = true;
    // With b = 1 and c = -1, only flipX joins the transpose.
    o.flipX = c < 0;
    o.flipY = b < 0;
  } else if (b == 0 && c == 0 && a != 0 && d != 0) {
    o.flipX = a < 0;
    o.flipY = d < 0;
  }
  return o;
}


}  // namespace vxqt::engine::decode
