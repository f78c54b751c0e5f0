// The simulated instrument on a real link: the core that answers a request,
// whichever backend (sim/slave_rtu.cpp, sim/slave_tcp.cpp) brought it.
// libmodbus builds and sends the proper replies; a fault's frames are built
// here.
#include "sim/slave.h"

#include <algorithm>
#include <cerrno>

#include "modbus/limits.h"
#include "modbus/words.h"
#include "sim/slave_core.h"

namespace ktx6sim {

using modbus::be16;

// Sleeps in steps of at most 5 ms, so that a stop cuts the wait short; it may overrun by about one
// step. Zero or a negative time returns at once.
void sleep_ms(int ms, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
}

// A request being answered.
struct SlaveCore::Incoming {
    const std::uint8_t* req;  // the whole frame
    int length;
    const std::uint8_t* pdu;  // from its function code
    int pdu_length;
    RegisterMap* map;         // the unit's registers
    SlaveRequest request;
    FaultRule fault;
    // Its reply goes on the wire as the fault makes it.
    bool mangled() const { return fault.kind != Fault::None && fault.kind != Fault::Late; }
};

SlaveCore::SlaveCore(UnitMaps m, SlaveOptions o)
    : maps(std::move(m)),
      options(std::move(o)),
      backend(options.tcp_host.empty() ? &kRtuBackend : &kTcpBackend) {}

bool SlaveCore::open(std::string& error) {
    const auto fail = [&](const std::string& what) {
        error = what;
        close_all();
        return false;
    };
    // No bits, but a slot for every 16-bit register address, so answer_read can place values at
    // their own address.
    mapping = modbus_mapping_new(0, 0, 0x10000, 0x10000);
    if (!mapping) return fail("out of memory");
    const int modes = !options.tcp_host.empty() + !options.serial_device.empty() + options.pty;
    if (modes != 1) return fail("give exactly one of a TCP address, a serial device and a pty");
    std::string why;
    return backend->open(*this, why) || fail(why);
}

// Also runs after an open that stopped halfway, hence the null checks; clearing the pointers lets
// it run again.
void SlaveCore::close_all() {
    backend->close(*this);
    if (ctx) modbus_free(ctx);
    ctx = nullptr;
    if (mapping) modbus_mapping_free(mapping);
    mapping = nullptr;
}

// The first rule that matches wins. Returns a copy, since set_faults may replace the list once the
// lock is released.
FaultRule SlaveCore::fault_for(const SlaveRequest& r) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    // Counted before matching, whether or not a rule fires, so the first request is number 1.
    ++requests_seen;
    const unsigned long unit_seen = ++unit_requests_seen[r.unit];
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const FaultRule& f = faults[i];
        if (f.kind == Fault::None || (f.once && fired[i])) continue;
        if (f.only_unit != 0 && f.only_unit != r.unit) continue;
        // A rule for one unit counts that unit's requests: request 3 with only_unit 5 fires on
        // unit 5's third, however many the others got.
        const unsigned long seen = f.only_unit != 0 ? unit_seen : requests_seen;
        if (f.request != 0 && static_cast<unsigned long>(f.request) != seen) continue;
        if (f.address != -1 && f.address != r.address) continue;
        fired[i] = true;
        ++applied;
        return f;
    }
    return FaultRule{};
}

// The backend may take part of a frame, so this goes on from what was sent. An interrupted call is
// repeated; any other failure, or a result of 0, marks the client to be dropped.
void SlaveCore::send_adu(const std::vector<std::uint8_t>& adu) {
    const int fd = modbus_get_socket(ctx);
    for (std::size_t sent = 0; fd != -1 && sent < adu.size();) {
        const ssize_t rc = backend->send(fd, adu.data() + sent, adu.size() - sent);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            drop_client = true;
            return;
        }
        sent += static_cast<std::size_t>(rc);
    }
}

void SlaveCore::reply(const std::uint8_t* req, int length) {
    if (modbus_reply(ctx, req, length, mapping) == -1) drop_client = true;
}

void SlaveCore::reply_exception(const std::uint8_t* req, int code) {
    if (modbus_reply_exception(ctx, req, static_cast<unsigned>(code)) == -1) drop_client = true;
}

// Frames `pdu` (the proper reply's) as the fault wants it, and sends it.
// libmodbus builds only well-formed replies, so these frames are built here.
void SlaveCore::faulty_reply(const std::uint8_t* req, int length, const FaultRule& f,
                             std::vector<std::uint8_t> pdu) {
    const int h = backend->header_length;
    if (f.kind == Fault::Echo) {
        send_adu(std::vector<std::uint8_t>(req, req + length));
        return;
    }
    // Drops the last register: the reply to a read of two has 6 bytes with byte count 4, and keeps
    // 4 with byte count 2. A two-byte exception stays as it is.
    if (f.kind == Fault::Short && pdu.size() >= 4) {
        pdu.resize(pdu.size() - 2);
        // A read's byte count says what is there: the frame is whole, only short.
        if (pdu[0] == 0x03 || pdu[0] == 0x04) pdu[1] = static_cast<std::uint8_t>(pdu[1] - 2);
    }
    int unit = req[h - 1];
    // Without a given unit, the next id: 5 becomes 6 and 247 wraps to 1, so the result differs
    // from the request's and stays within 1 to 247.
    if (f.kind == Fault::WrongUnit) unit = f.unit ? f.unit : unit % 247 + 1;
    pdu.insert(pdu.begin(), static_cast<std::uint8_t>(unit));
    std::vector<std::uint8_t> adu = std::move(pdu);
    backend->frame(req, f.kind == Fault::BadCrc, adu);
    // Cut after framing, so what remains is the front half of a finished frame: 9 bytes leave 4.
    if (f.kind == Fault::Cut) adu.resize(adu.size() / 2);
    if (f.kind == Fault::ExtraBytes) {
        const std::vector<std::uint8_t> proper = adu;
        for (int i = 0; i < f.bytes; ++i) adu.push_back(proper[static_cast<std::size_t>(i) % proper.size()]);
    }
    send_adu(adu);
}

// The faults that answer nothing, the request not carried out either: true
// when `f` is one of them. A late reply waits here.
bool SlaveCore::apply_silent_fault(const FaultRule& f) {
    switch (f.kind) {
    case Fault::NoReply:
        return true;
    case Fault::Drop:
        drop_client = backend == &kTcpBackend;
        return true;
    case Fault::Restart:
        backend->restart(*this, f.ms);
        return true;
    case Fault::Late:
        sleep_ms(f.ms, stopping);
        // A stop during the wait gives up the reply; otherwise the request goes on to its proper
        // reply.
        return stopping;
    default:
        return false;
    }
}

// The order matters: the hook may change registers and faults, so it runs before the fault is
// chosen and the registers are read. The read and write helpers return 0 once they have replied,
// or an exception code that is sent here.
void SlaveCore::answer(const std::uint8_t* req, int length) {
    const int h = backend->header_length;
    if (length < h + 1) return;
    const int unit = req[h - 1];
    RegisterMap* map = map_of(unit);
    if (!map) return;  // another instrument's request: stay silent
    Incoming in{req, length, req + h, length - h - backend->checksum_length, map, {}, {}};
    const int function = req[h];
    // A frame too short for these fields gives zeros here; the helpers refuse it by its length.
    const int address = in.pdu_length >= 3 ? be16(in.pdu + 1) : 0;
    int count = 0;
    if ((function == 0x03 || function == 0x04 || function == 0x10) && in.pdu_length >= 5)
        count = be16(in.pdu + 3);
    else if (function == 0x06)
        count = 1;
    in.request = {unit, function, address, count};
    if (options.on_request) {
        const int delay = options.on_request(in.request);
        if (delay > 0) sleep_ms(delay, stopping);
        if (stopping) return;
    }
    in.fault = fault_for(in.request);
    if (in.fault.kind != Fault::None && options.on_fault) options.on_fault(in.request, in.fault);
    if (apply_silent_fault(in.fault)) return;
    // Answered before the registers are touched, so a write met by this fault does not take
    // effect. The high bit marks an exception: 0x03 becomes 0x83.
    if (in.fault.kind == Fault::Exception) {
        faulty_reply(req, length, in.fault,
                     {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(in.fault.code)});
        return;
    }
    int exception = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (function == 0x03 || function == 0x04)
        exception = answer_read(in);
    else if (function == 0x06 || function == 0x10)
        exception = answer_write(in);
    if (!exception) return;  // answered
    if (in.mangled()) {
        faulty_reply(req, length, in.fault,
                     {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(exception)});
        return;
    }
    reply_exception(req, exception);
}
int SlaveCore::answer_read(const Incoming& in) {
    const SlaveRequest& r = in.request;
    if (in.pdu_length != 5 || r.count < 1 || r.count > modbus::kMaxReadRegisters)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    std::vector<std::uint16_t> values;
    if (!in.map->read(r.address, r.count, values)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (in.mangled()) {
        std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(r.function),
                                      static_cast<std::uint8_t>(2 * r.count)};
        for (std::uint16_t v : values) {
            pdu.push_back(static_cast<std::uint8_t>(v >> 8));
            pdu.push_back(static_cast<std::uint8_t>(v));
        }
        faulty_reply(in.req, in.length, in.fault, std::move(pdu));
        return 0;
    }
    // modbus_reply takes the values out of the mapping, so they are placed there first, in the
    // table for the function and at the requested address.
    std::uint16_t* table = r.function == 0x03 ? mapping->tab_registers : mapping->tab_input_registers;
    std::copy(values.begin(), values.end(), table + r.address);
    reply(in.req, in.length);
    return 0;
}

int SlaveCore::answer_write(const Incoming& in) {
    const SlaveRequest& r = in.request;
    const std::uint8_t* pdu = in.pdu;
    std::vector<std::uint16_t> values;
    if (r.function == 0x06) {
        if (in.pdu_length != 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        values.push_back(be16(pdu + 3));
    } else {
        // Two registers mean a byte count of 4 and a PDU of 10 bytes. The length test comes first,
        // so that pdu[5] exists when it is read.
        if (in.pdu_length < 6 || r.count < 1 || r.count > modbus::kMaxWriteRegisters ||
            pdu[5] != 2 * r.count || in.pdu_length != 6 + 2 * r.count)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        for (int i = 0; i < r.count; ++i) values.push_back(be16(pdu + 6 + 2 * i));
    }
    if (!in.map->write(r.address, values.data(), r.count)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (options.on_write) options.on_write(r.unit, r.address, r.count);
    // The proper reply to either write repeats the first five bytes of the request's PDU:
    // function, address, and the value or the count.
    if (in.mangled())
        faulty_reply(in.req, in.length, in.fault, std::vector<std::uint8_t>(pdu, pdu + 5));
    else
        reply(in.req, in.length);  // the echo
    return 0;
}

namespace {

UnitMaps one_map(RegisterMap& map, const std::vector<int>& units) {
    UnitMaps maps;
    for (int unit : units) maps[unit] = &map;
    return maps;
}

}  // namespace

// options is copied, not moved, because the arguments may be evaluated in either order and one_map
// reads options.units.
Slave::Slave(RegisterMap& map, SlaveOptions options) : Slave(one_map(map, options.units), options) {}

Slave::Slave(UnitMaps maps, SlaveOptions options)
    : impl_(std::make_unique<SlaveCore>(std::move(maps), std::move(options))) {
    // Sizes fired to match the list, which fault_for relies on when it indexes both.
    set_faults(impl_->options.faults);
}

Slave::~Slave() { stop(); }

void Slave::set_faults(std::vector<FaultRule> faults) {
    std::lock_guard<std::mutex> lock(impl_->fault_mutex);
    impl_->fired.assign(faults.size(), false);
    impl_->faults = std::move(faults);
    // Counts start again with a new list; the total of applied faults runs on.
    impl_->requests_seen = 0;
    impl_->unit_requests_seen.clear();
}

unsigned long Slave::faults_applied() const { return impl_->applied; }

bool Slave::start(std::string& error) {
    if (impl_->thread.joinable()) return true;
    if (!impl_->open(error)) return false;
    // Cleared before the thread starts, as it may still be set from an earlier stop.
    impl_->stopping = false;
    SlaveCore* core = impl_.get();
    impl_->thread = std::thread([core] { core->backend->serve(*core); });
    return true;
}

void Slave::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    // The thread replies through the context and the mapping, so it must end before they are
    // freed.
    impl_->thread.join();
    impl_->close_all();
}

std::string Slave::pty_path() const { return impl_->pty_path; }
int Slave::tcp_port() const { return impl_->port; }

}  // namespace ktx6sim
