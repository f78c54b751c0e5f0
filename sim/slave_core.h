// The slave's state and the table of operations that each transport fills
// in, as libmodbus keeps a backend per transport: the RTU backend
// (sim/slave_rtu.cpp) frames requests off a serial line or a pty, the TCP
// backend (sim/slave_tcp.cpp) serves several masters at once; the core
// (sim/slave.cpp) answers a request and applies the faults, whichever
// transport it came on. Private to those three files.
#pragma once

#include <modbus.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/slave.h"

namespace ktx6sim {

// How often a serving thread looks for a stop request.
constexpr int kSlavePollMs = 100;

// Sleeps `ms`, or less once `stopping` is set.
void sleep_ms(int ms, const std::atomic<bool>& stopping);

// One transport's operations. Each runs on the serving thread, but open and
// close, which run on the caller's before the thread starts and after it ends.
struct SlaveBackend {
    const char* name;
    int header_length;    // bytes before the function code: the unit id, and TCP's MBAP header
    int checksum_length;  // bytes after the PDU: RTU's CRC
    // Opens the endpoint; false with a reason (the core closes what it left open).
    bool (*open)(SlaveCore& s, std::string& error);
    // Serves requests, each through answer(), until `stopping`.
    void (*serve)(SlaveCore& s);
    // Puts the unit id and PDU in their frame: `adu` holds them on entry.
    void (*frame)(const std::uint8_t* request, bool bad_crc, std::vector<std::uint8_t>& adu);
    // Writes bytes of a frame on the connection in hand, as write(2) does.
    ssize_t (*send)(int fd, const std::uint8_t* data, std::size_t size);
    // Goes away for `ms` and comes back (the restart fault).
    void (*restart)(SlaveCore& s, int ms);
    // Closes the transport's own descriptors.
    void (*close)(SlaveCore& s);
};

extern const SlaveBackend kRtuBackend;
extern const SlaveBackend kTcpBackend;

using SlaveClock = std::chrono::steady_clock;

struct SlaveCore {
    SlaveCore(UnitMaps m, SlaveOptions o);

    UnitMaps maps;
    SlaveOptions options;
    const SlaveBackend* backend;
    // libmodbus builds the proper replies, on the descriptor set in it.
    modbus_t* ctx = nullptr;
    modbus_mapping_t* mapping = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
    // The connection in hand could not take its reply, or a fault drops it.
    bool drop_client = false;

    // RTU: the line (a serial device, or a pty with our own hold on its
    // slave side, so that the master never sees a hang-up), and the bytes
    // read and not yet framed.
    int pty_master = -1;
    int pty_hold = -1;
    std::string pty_path;
    int gap_ms = 0;  // a partial frame is given up after this much silence
    std::vector<std::uint8_t> rx;

    // TCP: the listening socket, and one connection per master, served in
    // turn one request at a time.
    struct Connection {
        int fd = -1;
        std::vector<std::uint8_t> rx;      // bytes received, not yet answered
        SlaveClock::time_point last_heard;  // its last request, or when it connected
    };
    int listen_fd = -1;
    int port = 0;
    std::vector<Connection> clients;

    std::mutex fault_mutex;  // the rules, their firing and the counts
    std::vector<FaultRule> faults;
    std::vector<bool> fired;
    unsigned long requests_seen = 0;
    std::map<int, unsigned long> unit_requests_seen;  // for the rules of one unit
    std::atomic<unsigned long> applied{0};

    bool open(std::string& error);
    void close_all();
    // Answers one whole request frame on the connection in hand.
    void answer(const std::uint8_t* req, int length);

private:
    struct Incoming;
    FaultRule fault_for(const SlaveRequest& r);
    bool apply_silent_fault(const FaultRule& f);
    void send_adu(const std::vector<std::uint8_t>& adu);
    void reply(const std::uint8_t* req, int length);
    void reply_exception(const std::uint8_t* req, int code);
    void faulty_reply(const std::uint8_t* req, int length, const FaultRule& f,
                      std::vector<std::uint8_t> pdu);
    // 0 when answered, otherwise the exception code to answer with.
    int answer_read(const Incoming& in);
    int answer_write(const Incoming& in);
    RegisterMap* map_of(int unit) const {
        const auto it = maps.find(unit);
        return it == maps.end() ? nullptr : it->second;
    }
};

}  // namespace ktx6sim
