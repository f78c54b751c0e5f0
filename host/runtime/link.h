// ktx6-host's Modbus master over a real link (libmodbus):
// RTU on a serial line or a pseudo-terminal, or TCP.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "standin/transport.h"

namespace standin {

struct LinkOptions {
    // Exactly one of serial_device and tcp_host is set.
    std::string serial_device;
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int data_bits = 8;
    int stop_bits = 1;
    bool rs485 = false;  // switch the port to RS-485 mode where the device supports it

    std::string tcp_host;
    int tcp_port = 502;

    int unit = 1;
    int timeout_ms = 1000;
    int read_function = 3;  // 3: holding registers, 4: input registers
    // A first connection that fails leaves the link open but down, retried
    // with the backoff of a lost link, instead of failing open().
    bool keep_trying = false;
};

struct LinkStats {
    std::uint64_t reconnects = 0;
    std::uint64_t flushes = 0;             // late replies drained after a failed request
    // Of those, drains that did not wait: the unit's timeout followed a
    // timeout whose whole drain found the line silent (a unit not there).
    std::uint64_t drains_skipped = 0;
    std::uint64_t link_losses = 0;         // requests that found the link gone
    std::uint64_t reconnect_failures = 0;  // attempts to reopen it that failed
    std::uint64_t silence_waits = 0;       // sends held back for the inter-frame silence
    std::uint64_t silence_us = 0;          // that silence (RTU), microseconds
    std::uint64_t drain_us = 0;            // the wait for a late reply before draining it
    bool rs485_unsupported = false;        // RS-485 asked for, the device has no such mode
    std::string last_error;                // why the last reconnection failed
};

class QEL_API ModbusLink : public Transport {
public:
    // Opens the link; nullptr and a one-line reason in `error` when it cannot.
    static std::unique_ptr<ModbusLink> open(const LinkOptions& options, std::string& error);

    // Selects the unit id that the following requests go to (several
    // instruments on one bus).
    virtual void set_unit(int unit) = 0;
    virtual const LinkStats& stats() const = 0;
    // Once *flag is non-zero (a signal's flag), a request waiting for its reply
    // gives up within some 20 ms, whatever the response timeout: Timeout.
    void set_interrupt(const std::atomic<int>* flag) { interrupt_ = flag; }

protected:
    ModbusLink() = default;
    const std::atomic<int>* interrupt_ = nullptr;
};

}  // namespace standin
