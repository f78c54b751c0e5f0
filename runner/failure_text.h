// A failed transaction as the runner's lines name it.
#pragma once

#include <string>

#include "standin/bus.h"

namespace ktx6host {

// "exception 2 (illegal data address) in block 6 of 31, first register 0x1000",
// "timeout in block 1 of 31, first register 0x0100", "... at register 0x1001".
std::string describe_failure(const standin::Failure& failure);

// "0x1000": a register address as the lines write it.
std::string hex4(int value);

}  // namespace ktx6host
