/*
 * Turns the text form of a fault into a FaultRule. parse_fault() looks the kind up in kFaultNames,
 * then checks the parameters between colons against a table of keys and ranges; parse_fault_for()
 * adds what the type of endpoint rules out. fault_name() reads the same name table backwards, so a
 * new kind needs its entry there for both directions.
 */
#include "sim/faults.h"

#include "modbus/number.h"

namespace ktx6sim {

namespace {

/* Name, fault: the names the options use. */
constexpr struct {
    const char* name;
    Fault kind;
} kFaultNames[] = {
    {"none", Fault::None},         {"no-reply", Fault::NoReply},
    {"late", Fault::Late},         {"exception", Fault::Exception},
    {"bad-crc", Fault::BadCrc},    {"short", Fault::Short},
    {"cut", Fault::Cut},           {"echo", Fault::Echo},
    {"wrong-unit", Fault::WrongUnit}, {"extra-bytes", Fault::ExtraBytes},
    {"drop", Fault::Drop},         {"restart", Fault::Restart},
};

// A whole number within [low, high], as every number of the simulator is read.
bool fault_number(const std::string& text, long low, long high, int& out) {
    long long v = 0;
    std::string error;
    if (!modbus::read_number(text, low, high, v, error)) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

const char* fault_name(Fault kind) {
    for (const auto& f : kFaultNames)
        if (f.kind == kind) return f.name;
    return "?";
}

bool parse_fault(const std::string& text, FaultRule& rule, std::string& error) {
    // Built apart and copied at the end, so rule is untouched when the text is refused.
    FaultRule r;
    std::size_t at = text.find(':');
    const std::string kind = text.substr(0, at);
    bool known = false;
    for (const auto& f : kFaultNames)
        if (kind == f.name) r.kind = f.kind, known = true;
    if (!known) {
        error = "unknown fault '" + kind + "'";
        return false;
    }
    /* Key, its range, where it goes. */
    const struct {
        const char* key;
        long low, high;
        // A pointer to member lets one loop fill whichever field the key names. Each is an int,
        // and the largest bound, 1000000000, fits it.
        int FaultRule::*field;
    } keys[] = {
        {"request", 1, 1000000000, &FaultRule::request}, {"address", 0, 0xFFFF, &FaultRule::address},
        {"code", 0, 255, &FaultRule::code},              {"ms", 0, 600000, &FaultRule::ms},
        {"unit", 0, 255, &FaultRule::unit},              {"bytes", 1, 512, &FaultRule::bytes},
    };
    while (at != std::string::npos) {
        // "late:ms=500:once" has colons at 4 and 11: the first pass takes 11 - 4 - 1 = 6
        // characters, "ms=500"; the second finds no further colon and takes "once".
        const std::size_t next = text.find(':', at + 1);
        const std::string param = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        // Moved on before the continue below, which would otherwise read the same parameter for
        // ever.
        at = next;
        if (param == "once") {
            r.once = true;
            continue;
        }
        const std::size_t eq = param.find('=');
        const std::string key = param.substr(0, eq);
        bool done = false;
        for (const auto& k : keys) {
            if (key != k.key) continue;
            // The test for a missing = comes first, because npos + 1 is 0 and substr would hand
            // over the whole parameter as the number.
            if (eq == std::string::npos ||
                !fault_number(param.substr(eq + 1), k.low, k.high, r.*k.field)) {
                error = kind + ": " + key + " takes a number in " + std::to_string(k.low) + ".." +
                        std::to_string(k.high);
                return false;
            }
            done = true;
        }
        if (!done) {
            error = kind + ": unknown parameter '" + param + "'";
            return false;
        }
    }
    rule = r;
    return true;
}

bool parse_fault_for(const std::string& text, bool tcp, FaultRule& rule, std::string& error) {
    // rule is already filled when a check below refuses it, so it counts only if the result is
    // true.
    if (!parse_fault(text, rule, error)) return false;
    if (tcp && rule.kind == Fault::BadCrc) {
        error = "bad-crc: TCP frames carry no CRC";
        return false;
    }
    if (!tcp && rule.kind == Fault::Drop) {
        error = "drop: only TCP has a connection to drop (restart is the serial line's)";
        return false;
    }
    return true;
}

}  // namespace ktx6sim
