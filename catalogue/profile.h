// The unit profile: the instrument's resolutions are not in the data the
// plug-in reads, so the catalogue's scales are an assumption, its default
// profile. A profile file replaces any of its rows, for a firmware with other
// resolutions, and names the bits of the circuit state word for a site:
//   {"signals": {"feed_*.phase_*.voltage": {"scale": 0.01, "resolution": 0.01},
//                "circuit_b12.current": {"scale": 0.001, "resolution": 0.001}},
//    "state_bits": {"8": "switch open"}}
// A key is a signal id, or a pattern in which each '*' stands for one part
// of an id between dots or a run of letters and digits within one. Every
// signal that matches takes the row's scale, resolution and unit, those the
// row gives; the last matching row wins. Prometheus keeps its base units: a
// family's factor follows the ratio of the new scale to the default one.
#pragma once

#include <string>
#include <vector>

#include "catalogue/catalogue.h"

namespace catalogue {

// Reads the profile file and makes it the process's: describe() applies it
// from then on. `names` are the published names a row must match one of.
// False with "FILE:LINE: KEY: why" for a file that cannot be used, and then
// nothing changes.
bool load_profile(const std::string& path, const std::vector<std::string>& names,
                  std::string& error);

// Applies the loaded profile's rows to a described signal (describe() calls it).
void apply_profile(Signal& s);

// Moves on with each profile loaded: a description kept from before it is
// stale (described() starts over).
unsigned profile_generation();

// The names the profile gives the set bits of a state word, "bit 8: switch
// open" style texts, lowest bit first; empty when it names none of them.
std::vector<std::string> state_bit_names(unsigned word);

}  // namespace catalogue
