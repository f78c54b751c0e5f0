// What a site run takes from its site file and the command line: a bus's
// options, the comparisons a reload makes between the file in force and
// the one read again, and the options a site file gives in their place.
#pragma once

#include <string>
#include <vector>

#include "site/site.h"
#include "tools/ktx6-host/options.h"

namespace ktx6host {

// The run's options with this bus's link and units.
Options bus_options(const Options& opt, const site::Bus& b);

// The one unit profile of the site ("" for the default one).
std::string site_profile(const site::Site& s);

bool same_unit(const site::Unit& a, const site::Unit& b);
// The same line, reached alike: a bus whose units alone differ.
bool same_line(const site::Bus& a, const site::Bus& b);
// Polled alike: the same line, timeout and units (the file's lines aside).
bool same_bus(const site::Bus& a, const site::Bus& b);

// What differs between the file in force and `read` that only a restart
// may change, as the line that refuses the reload; "" when nothing does.
std::string restart_only_change(const site::Site& running, const site::Site& read);

// The control socket of the run: the command line's, else the file's; "" for none.
std::string control_socket_of(const Options& opt, const site::Site& s);

// "a, b", or "none".
std::string names_of(const std::vector<std::string>& names);

// The first of the options of one bus given beside --config (the file gives
// them for each of its own), as the refusal names them; nullptr for none.
const char* one_bus_option(const Options& o);

}  // namespace ktx6host
