// The readings of a working cabinet, as the simulator serves them.
#pragma once

#include "sim/register_map.h"

namespace ktx6sim {

// Fills the map with plausible readings of a working cabinet; `round` moves
// the values on, so successive rounds differ. Alarm words and circuit state
// words are left as they are (a fresh map: no alarm, every circuit normal).
void plausible_values(RegisterMap& map, unsigned round);

}  // namespace ktx6sim
