// The site file: the buses of a gateway, the units on each, and the outputs
// the site has once. Read from TOML into plain structs, every error found
// named by its line and key.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace site {

// One instrument on a bus.
struct Unit {
    int unit = 1;               // the Modbus unit id, 1-247
    std::uint32_t data_id = 0;  // the device's data id, one per unit on the site
    std::string cabinet;        // "Row 3 / Rack 12"; may be empty
    std::string settings;       // a settings file (JSON) for its device; "" for none
    std::string profile;        // a unit profile file (JSON); "" for none
    int line = 0;               // of its [[bus.unit]] header
};

// One Modbus line: a serial device, or a TCP endpoint (a gateway or an instrument).
struct Bus {
    enum class Kind { Serial, Tcp };
    std::string name;
    Kind kind = Kind::Serial;
    std::string serial;  // Serial: the device
    int baud = 9600;
    char parity = 'N';   // N, E or O
    int stop_bits = 1;
    std::string tcp_host;  // Tcp
    int tcp_port = 502;
    int timeout_ms = 1000;  // a reply's timeout
    std::vector<Unit> units;
    int line = 0;  // of its [[bus]] header
};

struct Site {
    double interval = 1.0;     // seconds between round starts, 0-86400
    // The longest wait before a unit that stopped answering is tried again;
    // 0: every unit every round.
    double unit_backoff_max_s = 60.0;
    std::string serve;         // the web view's [HOST:]PORT; "" for none
    std::string mqtt;          // mqtt://HOST[:PORT] or mqtts://...; "" for none
    std::string history;       // the history database; "" for none
    std::string metrics_file;  // the Prometheus text file; "" for none
    std::string control_socket;  // where `ktx6-host write` reaches the run; "" for none
    std::vector<Bus> buses;
};

// A fault in the file: where, which key, and what is wrong.
struct Error {
    int line = 0;     // 1-based; 0 when the file as a whole is at fault
    std::string key;  // "bus[0].unit[1].data_id" (indices from 0); "" for none
    std::string message;
};

// "FILE:LINE: KEY: message", the parts left out that are not known.
std::string describe(const std::string& path, const Error& e);

// Reads TOML text into `site`. Every fault is added to `errors`, in the
// order of the lines; a file that is not TOML gives just that one. Relative
// file names in it (settings, profile, history, metrics-file,
// control_socket) are made
// relative to `base_dir` ("" leaves them). The files are not looked at.
bool parse_site(const std::string& text, const std::string& base_dir, Site& site,
                std::vector<Error>& errors);

// The file at `path`, as parse_site reads it, file names relative to its
// folder, and each settings and profile file it names must be readable.
// False, with one error of line 0, when the file itself cannot be read.
bool read_site(const std::string& path, Site& site, std::vector<Error>& errors);

// One line of what the site holds: "2 buses, 5 units: left (tcp
// 127.0.0.1:1502, 3 units), right (serial /dev/ttyUSB0 9600 8E1, 2 units)".
std::string summary(const Site& site);

// --check-config FILE: the summary on `out` and 0 for a good file; each
// error on `err` and 2 for a bad one; 1 when it cannot be read.
int check_config(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace site
