// The Modbus master over libmodbus. libmodbus carries one request and checks
// its reply; this layer adds what a shared RTU line needs on top of it: the
// inter-frame silence, draining a late reply after a failure, and reopening
// a lost link without ever blocking for long.
#include "host/runtime/link.h"

#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "modbus/frame.h"
#include "modbus/limits.h"
#include "modbus/line.h"
#include "modbus/words.h"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Reconnection: first retry after this, doubling on each failure up to the cap.
constexpr milliseconds kBackoffFirst{100};
constexpr milliseconds kBackoffMax{5000};
// Waits for a reply look at the interrupt flag this often.
constexpr long long kSliceMs = 20;
// The longest RTU frame: unit, 253 bytes of PDU, CRC.
constexpr int kMaxRtuFrameBytes = 256;
// The longest request we send: unit, function, address, count, byte count, values.
constexpr std::size_t kMaxRequestBytes = 7 + 2 * modbus::kMaxWriteRegisters;

modbus::LineFormat line_of(const LinkOptions& o) {
    return {o.baud, o.parity, o.stop_bits, o.data_bits};
}

bool is_rtu(const LinkOptions& o) { return !o.serial_device.empty(); }

// What a libmodbus errno says about the request it failed.
Outcome outcome_of(int err, int& exception_code) {
    if (err >= MODBUS_ENOBASE) {
        // A frame came: libmodbus's own codes never mean the link is gone.
        if (modbus::is_exception_code(err - MODBUS_ENOBASE)) {
            exception_code = err - MODBUS_ENOBASE;
            return Outcome::Exception;
        }
        // EMBBADDATA, EMBBADEXC, EMBBADSLAVE, ..., and an exception frame with code 0.
        return err == EMBBADCRC ? Outcome::BadCrc : Outcome::BadLength;
    }
    return err == ETIMEDOUT ? Outcome::Timeout : Outcome::LinkDown;  // ECONNRESET, EPIPE, EIO...
}

class LibmodbusLink final : public ModbusLink {
public:
    LibmodbusLink(const LinkOptions& options, modbus_t* ctx) : options_(options), ctx_(ctx) {
        silence_ = modbus::frame_silence(line_of(options));
        longest_reply_ = milliseconds(options.timeout_ms) +
                         (is_rtu(options) ? modbus::char_time(line_of(options), kMaxRtuFrameBytes)
                                          : microseconds(0));
        stats_.silence_us = static_cast<std::uint64_t>(silence_.count());
        stats_.drain_us = static_cast<std::uint64_t>(longest_reply_.count());
    }

    ~LibmodbusLink() override {
        if (connected_) modbus_close(ctx_);
        modbus_free(ctx_);
    }

    bool connect(std::string& error) {
        if (modbus_connect(ctx_) == -1) {
            error = describe() + ": " + modbus_strerror(errno);
            return false;
        }
        if (is_rtu(options_) && options_.rs485 &&
            modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) == -1) {
            // A device without RS-485 support (a pseudo-terminal, a plain UART) runs
            // as is; ENOSYS is how an emulator reports the ioctl.
            if (errno != ENOTTY && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                error = describe() + ": RS-485 mode: " + modbus_strerror(errno);
                modbus_close(ctx_);
                return false;
            }
            stats_.rs485_unsupported = true;
        }
        // Bytes that reached the port while it was closed answer nothing of ours.
        if (is_rtu(options_)) modbus_flush(ctx_);
        connected_ = true;
        last_frame_ = Clock::now();
        return true;
    }

    void set_unit(int unit) override {
        options_.unit = unit;
        modbus_set_slave(ctx_, unit);
    }

    const LinkStats& stats() const override { return stats_; }

    // As a lost link: the next attempt after the first backoff.
    void first_connect_failed(const std::string& error) {
        ++stats_.reconnect_failures;
        stats_.last_error = error;
        backoff_ = kBackoffFirst;
        next_attempt_ = Clock::now() + backoff_;
    }

    Outcome transact(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                     int& exception_code) override {
        reply.clear();
        if (!connected_ && !reconnect()) return Outcome::LinkDown;
        prepare_line();
        const Outcome outcome = carry(req, reply, exception_code);
        last_frame_ = Clock::now();
        switch (outcome) {
        case Outcome::Ok:
        case Outcome::Exception:
            // A whole frame answered this request: nothing is left on the line.
            break;
        case Outcome::LinkDown:
            drop();
            break;
        default:
            drain_from_ = last_frame_;
            must_drain_ = true;
            break;
        }
        learn_silence(outcome);
        return outcome;
    }

private:
    Outcome carry(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                  int& exception_code) {
        switch (req.kind) {
        case ModbusRequest::Read: {
            if (req.count < 1 || req.count > modbus::kMaxReadRegisters) return Outcome::BadLength;
            // Raw on both wires: libmodbus checks no unit id of a TCP reply, and
            // its own reads wait out the whole response time, signal or not.
            return read_raw(req, reply, exception_code);
        }
        case ModbusRequest::WriteSingle:
        case ModbusRequest::WriteMultiple:
            return write(req, reply, exception_code);
        }
        return Outcome::BadLength;
    }

    Outcome read_raw(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                     int& exception_code) {
        std::uint8_t request[6] = {static_cast<std::uint8_t>(options_.unit),
                                   static_cast<std::uint8_t>(options_.read_function == 4
                                                                 ? modbus::kReadInput
                                                                 : modbus::kReadHolding)};
        modbus::put_be16(request + 2, static_cast<std::uint16_t>(req.address));
        modbus::put_be16(request + 4, static_cast<std::uint16_t>(req.count));
        std::uint8_t adu[MODBUS_MAX_ADU_LENGTH];
        Reply got;
        const Outcome outcome = exchange(request, sizeof request, adu, got, exception_code);
        if (outcome != Outcome::Ok) return outcome;
        return modbus::read_reply(got.pdu, got.bytes, req.count, reply) ? Outcome::Ok
                                                                        : Outcome::BadLength;
    }

    // Writes go out raw so that the slave's echo itself reaches the device,
    // which confirms the write from it; an echo that names other registers
    // answers another write and is refused here.
    Outcome write(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                  int& exception_code) {
        const bool single = req.kind == ModbusRequest::WriteSingle;
        if (single ? req.values.size() != 1
                   : (req.count < 1 || req.count > modbus::kMaxWriteRegisters ||
                      req.values.size() != static_cast<std::size_t>(req.count)))
            return Outcome::BadLength;
        const int function = single ? modbus::kWriteSingle : modbus::kWriteMultiple;
        std::uint8_t request[kMaxRequestBytes];
        std::size_t n = 0;
        request[n++] = static_cast<std::uint8_t>(options_.unit);
        request[n++] = static_cast<std::uint8_t>(function);
        modbus::put_be16(request + n, static_cast<std::uint16_t>(req.address));
        n += 2;
        if (!single) {
            modbus::put_be16(request + n, static_cast<std::uint16_t>(req.count));
            request[n + 2] = static_cast<std::uint8_t>(2 * req.count);
            n += 3;
        }
        for (std::uint16_t v : req.values) {
            modbus::put_be16(request + n, v);
            n += 2;
        }
        std::uint8_t adu[MODBUS_MAX_ADU_LENGTH];
        Reply got;
        const Outcome outcome = exchange(request, n, adu, got, exception_code);
        if (outcome != Outcome::Ok) return outcome;
        modbus::WriteEcho echo;
        if (!modbus::read_write_echo(got.pdu, got.bytes, echo) ||
            !modbus::echo_matches(function, echo, req.address, req.count))
            return Outcome::BadLength;
        reply = {echo.address, echo.value};
        return Outcome::Ok;
    }

    // The PDU of a reply, inside the frame received.
    struct Reply {
        const std::uint8_t* pdu = nullptr;
        std::size_t bytes = 0;
    };

    // Sends a raw request (unit id, then its PDU) and takes the frame that
    // answers it: on TCP its header must be the request's and count exactly
    // what came; on either wire the unit must be the request's, and the
    // function the request's or its exception. libmodbus compares nothing of
    // a raw request's reply.
    Outcome exchange(const std::uint8_t* request, std::size_t n, std::uint8_t* adu, Reply& got,
                     int& exception_code) {
        if (!send_raw(request, n)) return outcome_of(errno, exception_code);
        if (!await_reply()) return Outcome::Timeout;
        const int len = modbus_receive_confirmation(ctx_, adu);
        if (len == -1) return outcome_of(errno, exception_code);
        const int h = modbus_get_header_length(ctx_);
        const int trailer = is_rtu(options_) ? 2 : 0;
        // An RTU reply from another unit is ignored by libmodbus (length 0).
        if (len < h + 2 + trailer) return Outcome::BadLength;
        if (is_rtu(options_) ? adu[0] != options_.unit
                             : !modbus::mbap_matches(adu, static_cast<std::size_t>(len), tid_,
                                                     options_.unit) ||
                                   bytes_follow())
            return Outcome::BadLength;
        got.pdu = adu + h;
        got.bytes = static_cast<std::size_t>(len - h - trailer);
        switch (modbus::reply_head(got.pdu, got.bytes, request[1], exception_code)) {
        case modbus::Verdict::Ok:
            return Outcome::Ok;
        case modbus::Verdict::Exception:
            return Outcome::Exception;
        case modbus::Verdict::Bad:
            break;
        }
        return Outcome::BadLength;
    }

    // Bytes already behind a whole TCP reply belong to no request of ours:
    // the frame that brought them is not to be trusted either.
    bool bytes_follow() const {
        std::uint8_t byte;
        return ::recv(modbus_get_socket(ctx_), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // RTU: libmodbus frames it. TCP: framed here, because libmodbus sends every
    // raw request as transaction 0, which a late reply would match.
    bool send_raw(const std::uint8_t* request, std::size_t n) {
        if (is_rtu(options_)) return modbus_send_raw_request(ctx_, request, static_cast<int>(n)) != -1;
        ++tid_;
        std::uint8_t adu[modbus::kMbapBytes - 1 + kMaxRequestBytes];  // the header holds the unit
        const std::size_t header = modbus::put_mbap(adu, tid_, request[0], n - 1);
        std::memcpy(adu + header, request + 1, n - 1);
        const std::size_t total = header + n - 1;
        const int fd = modbus_get_socket(ctx_);
        for (std::size_t sent = 0; sent < total;) {
            const ssize_t rc = ::send(fd, adu + sent, total - sent, MSG_NOSIGNAL);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return false;
            sent += static_cast<std::size_t>(rc);
        }
        return true;
    }

    bool interrupted() const { return interrupt_ && *interrupt_; }

    // The first byte of a reply within the response time, looked for in short
    // slices so that an interrupt is seen at once; libmodbus reads the frame.
    bool await_reply() {
        const int fd = modbus_get_socket(ctx_);
        const auto end = Clock::now() + milliseconds(options_.timeout_ms);
        for (;;) {
            if (interrupted()) return false;
            // Past the deadline, one last look: a process stopped meanwhile
            // (SIGSTOP) finds its reply waiting.
            const auto left = std::max<long long>(
                0, std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
            if (rc == 0 && left == 0) return false;
            if (rc > 0) return true;  // data, or an error or hang-up that libmodbus will report
            if (rc < 0 && errno != EINTR) return true;
        }
    }

    // Whether bytes wait to be read: RTU's flush does not say how many it threw away.
    bool input_waiting() const {
        pollfd p{modbus_get_socket(ctx_), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

    // A timeout is drained for a reply that comes late. A unit whose
    // timeout was drained in full and nothing came is not slow but not
    // there: its next timeouts are not waited for again, or each try of a
    // dead unit would cost the bus twice its timeout. Anything it sends, in
    // time or late, makes it one to wait for again.
    void learn_silence(Outcome outcome) {
        const int unit = options_.unit & 0xFF;
        if (outcome == Outcome::Timeout) {
            drain_unit_ = unit;
            skip_wait_ = silent_[static_cast<std::size_t>(unit)];
        } else if (outcome == Outcome::Ok || outcome == Outcome::Exception) {
            silent_[static_cast<std::size_t>(unit)] = false;
        }
        // A frame that answers nothing right after a drain that did not wait:
        // the silent unit's late reply, most likely.
        if ((outcome == Outcome::BadCrc || outcome == Outcome::BadLength) && skipped_unit_ >= 0)
            silent_[static_cast<std::size_t>(skipped_unit_)] = false;
        skipped_unit_ = -1;
    }

    // Before each request: let a late reply to a failed one arrive and throw
    // it away, then keep the line silent for 3.5 characters (RTU).
    void prepare_line() {
        if (must_drain_) {
            const bool timed_out = drain_unit_ >= 0;
            if (timed_out && skip_wait_) {
                ++stats_.drains_skipped;
                skipped_unit_ = drain_unit_;
            } else {
                const auto until = drain_from_ + longest_reply_;
                while (!interrupted() && Clock::now() < until)
                    std::this_thread::sleep_until(
                        std::min(until, Clock::now() + milliseconds(kSliceMs)));
                if (timed_out && !interrupted())
                    silent_[static_cast<std::size_t>(drain_unit_)] = !input_waiting();
            }
            modbus_flush(ctx_);
            ++stats_.flushes;
            must_drain_ = false;
            drain_unit_ = -1;
            skip_wait_ = false;
            last_frame_ = Clock::now();
        }
        if (is_rtu(options_)) {
            const auto due = last_frame_ + silence_;
            if (Clock::now() < due) {
                ++stats_.silence_waits;
                std::this_thread::sleep_until(due);
            }
        }
    }

    void drop() {
        if (connected_) modbus_close(ctx_);
        connected_ = false;
        must_drain_ = false;
        backoff_ = kBackoffFirst;
        next_attempt_ = Clock::now() + backoff_;
        ++stats_.link_losses;
    }

    // Never waits for the backoff: a request before it has run out fails at once.
    bool reconnect() {
        const auto now = Clock::now();
        if (now < next_attempt_) return false;
        std::string error;
        if (!connect(error)) {
            ++stats_.reconnect_failures;
            stats_.last_error = error;
            backoff_ = std::min(backoff_ * 2, kBackoffMax);
            next_attempt_ = Clock::now() + backoff_;
            return false;
        }
        ++stats_.reconnects;
        backoff_ = kBackoffFirst;
        return true;
    }

    std::string describe() const {
        return is_rtu(options_) ? options_.serial_device
                                : options_.tcp_host + ":" + std::to_string(options_.tcp_port);
    }

    LinkOptions options_;
    modbus_t* ctx_;
    LinkStats stats_;
    bool connected_ = false;
    microseconds silence_{0};
    microseconds longest_reply_{0};
    Clock::time_point last_frame_{};
    bool must_drain_ = false;
    Clock::time_point drain_from_{};
    int drain_unit_ = -1;    // the unit whose timeout the drain follows, -1 after another failure
    bool skip_wait_ = false;  // that unit is silent: the drain does not wait
    int skipped_unit_ = -1;   // the unit whose drain did not wait, until the next request's outcome
    std::array<bool, 256> silent_{};  // by unit id: its last drained timeout found nothing late
    milliseconds backoff_ = kBackoffFirst;
    Clock::time_point next_attempt_{};
    std::uint16_t tid_ = 0x8000;  // TCP requests, all framed here
};

bool check_options(const LinkOptions& o, std::string& error) {
    const bool serial = !o.serial_device.empty();
    const bool tcp = !o.tcp_host.empty();
    if (serial == tcp) {
        error = "give exactly one of a serial device and a TCP host";
        return false;
    }
    if (o.unit < 1 || o.unit > 247) {
        error = "unit id " + std::to_string(o.unit) + " is outside 1..247";
        return false;
    }
    if (o.timeout_ms < 1) {
        error = "the response timeout must be at least 1 ms";
        return false;
    }
    if (o.read_function != 3 && o.read_function != 4) {
        error = "the read function is 3 or 4, not " + std::to_string(o.read_function);
        return false;
    }
    if (serial) {
        if (o.baud < 1) {
            error = "the baud rate must be positive";
            return false;
        }
        if (o.parity != 'N' && o.parity != 'E' && o.parity != 'O') {
            error = std::string("parity is N, E or O, not ") + o.parity;
            return false;
        }
        if (o.stop_bits != 1 && o.stop_bits != 2) {
            error = "stop bits are 1 or 2";
            return false;
        }
        if (o.data_bits < 5 || o.data_bits > 8) {
            error = "data bits are 5 to 8";
            return false;
        }
    } else if (o.tcp_port < 1 || o.tcp_port > 65535) {
        error = "TCP port " + std::to_string(o.tcp_port) + " is outside 1..65535";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<ModbusLink> ModbusLink::open(const LinkOptions& options, std::string& error) {
    if (!check_options(options, error)) return nullptr;
    modbus_t* ctx = !options.serial_device.empty()
                        ? modbus_new_rtu(options.serial_device.c_str(), options.baud,
                                         options.parity, options.data_bits, options.stop_bits)
                        : modbus_new_tcp_pi(options.tcp_host.c_str(),
                                            std::to_string(options.tcp_port).c_str());
    if (!ctx) {
        error = std::string("cannot set up the link: ") + modbus_strerror(errno);
        return nullptr;
    }
    // Recovery is ours: libmodbus's own would sleep and reconnect inside a request.
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
    const auto us = static_cast<std::uint32_t>(options.timeout_ms) * 1000u;
    modbus_set_response_timeout(ctx, us / 1000000u, us % 1000000u);
    modbus_set_byte_timeout(ctx, us / 1000000u, us % 1000000u);
    modbus_set_slave(ctx, options.unit);
    auto link = std::make_unique<LibmodbusLink>(options, ctx);
    if (!link->connect(error)) {
        if (!options.keep_trying) return nullptr;
        link->first_connect_failed(error);
    }
    return link;
}

}  // namespace standin
