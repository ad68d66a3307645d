// The default arm as it was designed, written out here so that the model's truth, the program's
// printout and the identifications are checked against values the model did not compute.
#pragma once

#include <cstdint>

#include "sim/RobotModel.h"

namespace vb::sim::testing {

struct DesignedComponent {
  int order;
  double phase;    // rad, on the phase scan's 0.2 grid
  double current;  // on the current scan's 0.3 grid
};

struct DesignedJoint {
  int16_t pole_pairs;
  int16_t stator_slots;
  int16_t gear_ratio;
  double worst_speed_deg_s;
  DesignedComponent components[3];
};

inline constexpr DesignedJoint kDesignedArm[kJoints] = {
    {4, 15, 160, 1.1, {{4, 1.6, 0.9}, {8, 3.2, 1.2}, {15, 4.4, 1.5}}},
    {6, 18, 110, 0.8, {{6, 0.6, 1.5}, {12, 2.8, 0.9}, {18, 5.0, 1.2}}},
    {3, 9, 195, 0.9, {{3, 2.0, 1.2}, {6, 3.6, 1.5}, {9, 0.4, 0.9}}},
    {4, 18, 147, 1.2, {{4, 5.6, 1.5}, {8, 1.0, 1.2}, {18, 3.0, 0.9}}},
    {5, 15, 126, 0.7, {{5, 4.8, 0.9}, {10, 2.2, 1.5}, {15, 1.2, 1.2}}},
    {3, 12, 176, 1.0, {{3, 5.2, 1.2}, {6, 1.4, 0.9}, {12, 3.8, 1.5}}},
};

// A component's frequency at a speed: order o of gear ratio r at v deg/s is o * r * v / 360 Hz.
inline double orderFrequencyHz(int order, int gear_ratio, double speed_deg_s) {
  return order * gear_ratio * speed_deg_s / 360.0;
}

// The fields of a servo word: phase * 10 above bit 10, current / 0.3 in bits 7-9, order - 1 below.
struct DecodedWord {
  int order;
  double phase;
  double current;
};
inline DecodedWord decodeWord(uint32_t word) {
  return {static_cast<int>(word & 127u) + 1, 0.1 * (word >> 10), 0.3 * ((word >> 7) & 7u)};
}

}  // namespace vb::sim::testing
