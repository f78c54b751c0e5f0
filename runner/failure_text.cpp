/*
 * Turns a failed transaction into a phrase: the outcome first, then the place, as a block of the
 * poll plan where the read matches one.
 */
#include "runner/failure_text.h"

#include <cstdio>

#include "acquisition/poll_plan.h"
#include "modbus/limits.h"

namespace ktx6host {

std::string hex4(int value) {
    char buf[16];
    // The mask keeps the low 16 bits, so the text has four digits even for a negative value: -1
    // gives 0xFFFF.
    std::snprintf(buf, sizeof buf, "0x%04X", value & 0xffff);
    return buf;
}

std::string describe_failure(const standin::Failure& f) {
    std::string what = standin::outcome_name(f.outcome);
    if (f.outcome == standin::Outcome::Exception) {
        what = "exception " + std::to_string(f.exception_code);
        const std::string name = modbus::exception_name(f.exception_code);
        if (!name.empty()) what += " (" + name + ")";
    }
    if (f.request.kind == standin::ModbusRequest::Read) {
        const auto& plan = ktx6::kPollPlan;
        // Address and count must both match; index 5 is told as block 6. Other reads fall through
        // to the plain count and register.
        for (std::size_t i = 0; i < plan.size(); ++i)
            if (plan[i].first == f.request.address && plan[i].count == f.request.count)
                return what + " in block " + std::to_string(i + 1) + " of " +
                       std::to_string(plan.size()) + ", first register " + hex4(f.request.address);
        return what + " reading " + std::to_string(f.request.count) + " from register " +
               hex4(f.request.address);
    }
    return what + " at register " + hex4(f.request.address);
}

}  // namespace ktx6host
