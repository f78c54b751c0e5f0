// --check-config: the site file read as a run would read it.
#include <fstream>
#include <ostream>

#include "site/site.h"

namespace site {

namespace {

// Only exactly 1 takes the singular, so zero reads "0 units".
std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string where(const Bus& b) {
    if (b.kind == Bus::Kind::Tcp) {
        // A colon in the host marks an IPv6 literal, bracketed to keep its own colons apart from
        // the port's: "::1" with port 502 gives "tcp [::1]:502".
        const bool v6 = b.tcp_host.find(':') != std::string::npos;
        return "tcp " + (v6 ? "[" + b.tcp_host + "]" : b.tcp_host) + ":" + std::to_string(b.tcp_port);
    }
    return "serial " + b.serial + " " + std::to_string(b.baud) + " 8" + b.parity +
           std::to_string(b.stop_bits);
}

}  // namespace

std::string summary(const Site& site) {
    std::size_t units = 0;
    std::string each;
    for (const Bus& b : site.buses) {
        units += b.units.size();
        // The separator goes in before each bus but the first, which finds `each` still empty.
        each += (each.empty() ? "" : ", ") + b.name + " (" + where(b) + ", " +
                count(b.units.size(), "unit", "units") + ")";
    }
    return count(site.buses.size(), "bus", "buses") + ", " + count(units, "unit", "units") + ": " + each;
}

// Returns 0 when the site reads well, 1 when the file cannot be opened, 2 for an empty path or
// errors from read_site. The summary goes to `out`, complaints to `err`.
int check_config(const std::string& path, std::ostream& out, std::ostream& err) {
    if (path.empty()) {
        err << "ktx6-host: --check-config: a path is needed\n";
        return 2;
    }
    // The temporary stream only tests that the file opens, so that this failure gets its own
    // message and status before read_site runs.
    if (!std::ifstream(path)) {
        err << "ktx6-host: cannot read " << path << "\n";
        return 1;
    }
    Site s;
    std::vector<Error> errors;
    if (!read_site(path, s, errors)) {
        for (const Error& e : errors) err << describe(path, e) << "\n";
        return 2;
    }
    out << path << ": " << summary(s) << "\n";
    return 0;
}

}  // namespace site
