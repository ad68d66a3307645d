/*
 * Resets the state of Global.h in two steps: the command atomics are cleared without a lock, then
 * every guarded value is reset under one hold of table_mutex, so a thread that copies under the
 * lock never sees them half-reset.
 */
#include <algorithm>
#include <iterator>

#include "Global.h"

namespace vb {
namespace GlobalValue {

void restoreStartValues() {
  vb_test_cmd = 0;
  vb_test_mode = 0;
  vb_high_speed_mode = false;
  for (std::atomic<bool>& request : vb_activate_param) request = false;

  std::lock_guard<std::mutex> lock(table_mutex);
  vb_test_state = 0;
  // assign also restores the size, so a vector of any length again holds six start entries.
  robot_motor_pole_pair.assign(kJoints, kStartPolePairs);
  robot_stator_slots.assign(kJoints, kStartStatorSlots);
  robot_axis_ratio.assign(kJoints, kStartAxisRatio);
  for (auto& orders : vb_feat_freq_order) std::fill(std::begin(orders), std::end(orders), 0u);
  // Each array decays to a pointer and gets kJoints zeros; an array left out of this list keeps
  // its values.
  for (double* table :
       {vb_max_vib_target_vel, vb_first_freq, vb_second_freq, vb_third_freq, vb_first_freq_vib_amp,
        vb_second_freq_vib_amp, vb_third_freq_vib_amp, vb_first_optimum_phase,
        vb_second_optimum_phase, vb_third_optimum_phase, vb_first_optimum_current,
        vb_second_optimum_current, vb_third_optimum_current, vb_first_optimum_amp,
        vb_second_optimum_amp, vb_third_optimum_amp}) {
    std::fill_n(table, kJoints, 0.0);
  }
  for (unsigned int* table :
       {vb_first_order, vb_second_order, vb_third_order, vb_first_feat_order, vb_second_feat_order,
        vb_third_feat_order, vb_first_servo_param, vb_second_servo_param, vb_third_servo_param}) {
    std::fill_n(table, kJoints, 0u);
  }
}

}  // namespace GlobalValue
}  // namespace vb
