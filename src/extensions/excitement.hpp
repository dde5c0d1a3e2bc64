#pragma once
// Voice excitement: the moments where a member's voice gets suddenly and clearly louder than
// that member's usual loud speech.

#include <vector>

namespace qvn::ext {

// Times in seconds from the start of the voice file (block i starts at i * 0.5 s) of the excited
// moments in a list of half-second levels in dB (-100 is silence).
std::vector<double> excitement_times(const std::vector<double>& levels);

}  // namespace qvn::ext
