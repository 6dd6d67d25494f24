// How a track's matrix lays its picture into the world: the quarter turns
// and mirrors cameras and phones write.
#pragma once

namespace vxqt::engine::decode {

// How the track's matrix lays the picture into the world, for the
// quarter-turn and mirror matrices that cameras and phones write (other
// matrices draw the picture upright, scaled to the world).
struct Orientation {
  bool transpose = false;  // the picture's rows become the world's columns
  bool flipX = false;      // then mirrored left to right
  bool flipY = false;      // and top to bottom
  bool identity() const { return !transpose && !flipX && !flipY; }
};
// From the 2×2 part of a QuickTime matrix (x' = a·x + c·y, y' = b·x + d·y).
Orientation OrientationFromMatrix(double a, double b, double c, double d);

}  // namespace vxqt::engine::decode
