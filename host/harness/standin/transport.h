// How the stand-in framework carries a device's Modbus requests: a transport
// answers one request at a time (an in-memory instrument in tests, a real
// link in the runner), and the bus loop hands each reply to the device.
#pragma once

#include <cstdint>
#include <vector>

#include "counters/bus_counters.h"
#include "modbus/limits.h"
#include "standin/events.h"

namespace standin {

// Protocol limits of one request.
using modbus::kMaxReadRegisters;
using modbus::kMaxWriteRegisters;

enum class Outcome {
    Ok,          // reply received and well formed
    Timeout,     // no reply within the response time
    Exception,   // the slave answered with an exception code
    BadCrc,      // a frame arrived with a wrong checksum
    BadLength,   // a frame arrived with the wrong length or shape
    LinkDown,    // the link is not open (or was lost)
};

QEL_API const char* outcome_name(Outcome outcome);

class QEL_API Transport {
public:
    virtual ~Transport();
    // Carries `req` and, on Ok, leaves in `reply` what the slave sent: the
    // registers of a read, or the (address, value) / (address, count) echo
    // of a write. On Exception, `exception_code` holds the slave's code.
    virtual Outcome transact(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                             int& exception_code) = 0;
};

// The counters of one device on its bus (named in counters/bus_counters.h).
using BusCounters = ktx6counters::BusCounters;

// The request that failed, for a report that names it.
struct Failure {
    ModbusRequest request;
    Outcome outcome = Outcome::Ok;
    int exception_code = 0;  // Outcome::Exception: the slave's code
};

// Carries the device's pending requests until none is left, one at a time:
// each reply goes to process_payload, which may issue the next request. A
// failed request is never delivered: the device's on_error() runs, its
// request is dropped, and the failure is returned (and described in
// `failure`, when given).
QEL_API Outcome run_pending(SPModbus& dev, Transport& transport, BusCounters* counters = nullptr,
                            Failure* failure = nullptr);

// One polling round: RefreshStatus, then every request it leads to.
QEL_API Outcome run_round(SPModbus& dev, Transport& transport, BusCounters* counters = nullptr,
                          Failure* failure = nullptr);

}  // namespace standin
