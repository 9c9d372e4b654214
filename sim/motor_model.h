#pragma once
// The motor model's units and the helpers both halves of the CiA 402
// device use. Position in increments, velocity in increments/s, torque in
// per mille of rated torque.
#include <algorithm>

namespace sim {
namespace model {

constexpr double kDt = 0.001;           // one model step, s
constexpr double kTorqueGain = 6553.6;  // increments/s^2 per mille of rated torque

inline double clampAbs(double v, double limit) { return std::max(-limit, std::min(limit, v)); }

}  // namespace model
}  // namespace sim
