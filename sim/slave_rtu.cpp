// The RTU backend: a serial device, or a pseudo-terminal that it creates.
// Requests are framed here, because libmodbus's RTU receiver answers only
// one unit id and swallows the frame after a request for any other, which a
// multi-unit bus simulator cannot have.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "modbus/crc.h"
#include "modbus/line.h"
#include "sim/slave_core.h"

namespace ktx6sim {

namespace {

// A partial frame is given up after this much silence (never shorter than
// 3.5 characters; a pseudo-terminal has no character time).
constexpr int kMinGapMs = 10;

using modbus::crc_ok;

// Length of the RTU request at `p` (n bytes there): 0 while it cannot be told
// yet, -1 for a function whose frame only silence can end.
int request_length(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return 0;
    switch (p[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        return 8;
    case 0x0F: case 0x10:
        return n < 7 ? 0 : 9 + p[6];
    default:
        return -1;
    }
}

bool set_raw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool open_pty(SlaveCore& s, std::string& error) {
    const SlaveOptions& o = s.options;
    s.pty_master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (s.pty_master == -1 || grantpt(s.pty_master) != 0 || unlockpt(s.pty_master) != 0 ||
        ptsname_r(s.pty_master, name, sizeof name) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    s.pty_path = name;
    s.pty_hold = ::open(name, O_RDWR | O_NOCTTY);
    if (s.pty_hold == -1 || !set_raw(s.pty_hold) || !set_raw(s.pty_master)) {
        error = "cannot set up " + s.pty_path + ": " + std::strerror(errno);
        return false;
    }
    s.ctx = modbus_new_rtu(name, o.baud, o.parity, 8, o.stop_bits);
    if (!s.ctx) {
        error = std::string("RTU: ") + modbus_strerror(errno);
        return false;
    }
    modbus_set_socket(s.ctx, s.pty_master);
    return true;
}

bool open_rtu(SlaveCore& s, std::string& error) {
    const SlaveOptions& o = s.options;
    const auto silence = modbus::frame_silence({o.baud, o.parity, o.stop_bits});
    s.gap_ms = std::max(kMinGapMs, static_cast<int>(silence.count() / 1000) + 1);
    if (o.pty) return open_pty(s, error);
    s.ctx = modbus_new_rtu(o.serial_device.c_str(), o.baud, o.parity, 8, o.stop_bits);
    if (!s.ctx) {
        error = std::string("RTU: ") + modbus_strerror(errno);
        return false;
    }
    if (modbus_connect(s.ctx) == -1) {
        error = "cannot open " + o.serial_device + ": " + modbus_strerror(errno);
        return false;
    }
    return true;
}

// Takes the first whole frame with a good CRC out of `rx` into `frame`.
// Bytes before it (noise, another slave's reply on the bus) are dropped with
// it. 0 when there is none yet: a frame may still be arriving.
int take_frame(std::vector<std::uint8_t>& rx, std::uint8_t* frame) {
    for (std::size_t off = 0; off + 4 <= rx.size(); ++off) {
        const std::uint8_t* at = rx.data() + off;
        const std::size_t left = rx.size() - off;
        const int want = request_length(at, left);
        if (want <= 0) continue;
        // Not yet whole, or not a frame: a later offset may hold one.
        if (left < static_cast<std::size_t>(want) || !crc_ok(at, static_cast<std::size_t>(want)))
            continue;
        std::copy(at, at + want, frame);
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(off) + want);
        return want;
    }
    return 0;
}

int read_frame(SlaveCore& s, std::uint8_t* frame) {
    const int fd = modbus_get_socket(s.ctx);
    std::vector<std::uint8_t>& rx = s.rx;
    while (!s.stopping) {
        if (const int n = take_frame(rx, frame)) return n;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, rx.empty() ? kSlavePollMs : s.gap_ms);
        if (ready == 0) {
            // Silence ends a burst: whole, it is a request of a function whose
            // length only the silence tells; otherwise it was noise.
            const std::size_t n = rx.size();
            const bool whole = n >= 4 && n <= MODBUS_RTU_MAX_ADU_LENGTH && crc_ok(rx.data(), n);
            if (whole) std::copy(rx.begin(), rx.end(), frame);
            rx.clear();
            if (whole) return static_cast<int>(n);
            continue;
        }
        if (ready < 0) continue;
        std::uint8_t chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            rx.insert(rx.end(), chunk, chunk + n);
            // Nothing longer than one frame is worth keeping unframed.
            if (rx.size() > 2 * MODBUS_RTU_MAX_ADU_LENGTH)
                rx.erase(rx.begin(), rx.end() - MODBUS_RTU_MAX_ADU_LENGTH);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            sleep_ms(kSlavePollMs, s.stopping);  // no master on the line yet
        }
    }
    return 0;
}

void serve_rtu(SlaveCore& s) {
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!s.stopping) {
        const int n = read_frame(s, frame);
        if (n >= 4) s.answer(frame, n);
    }
}

void frame_rtu(const std::uint8_t*, bool bad_crc, std::vector<std::uint8_t>& adu) {
    std::uint16_t crc = modbus::crc16(adu.data(), adu.size());
    if (bad_crc) crc ^= 0x5AA5;
    adu.push_back(static_cast<std::uint8_t>(crc));
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
}

ssize_t send_rtu(int fd, const std::uint8_t* data, std::size_t size) { return ::write(fd, data, size); }

// A serial line or pty cannot vanish: the slave stays silent and forgets
// what reached it meanwhile.
void restart_rtu(SlaveCore& s, int ms) {
    sleep_ms(ms, s.stopping);
    const int fd = modbus_get_socket(s.ctx);
    std::uint8_t chunk[512];
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) > 0 && ::read(fd, chunk, sizeof chunk) > 0;) {
    }
    s.rx.clear();
}

void close_rtu(SlaveCore& s) {
    if (s.ctx) {
        if (!s.options.serial_device.empty()) {
            modbus_close(s.ctx);
        } else {
            // The descriptors are ours: keep libmodbus from restoring settings it never saved.
            modbus_set_socket(s.ctx, -1);
        }
    }
    if (s.pty_hold != -1) ::close(s.pty_hold);
    if (s.pty_master != -1) ::close(s.pty_master);
    s.pty_hold = s.pty_master = -1;
    s.rx.clear();
}

}  // namespace

const SlaveBackend kRtuBackend = {
    "RTU", 1, 2, open_rtu, serve_rtu, frame_rtu, send_rtu, restart_rtu, close_rtu,
};

}  // namespace ktx6sim
