/*
 * Turns a site file and the command line into what a site run needs, and compares two readings of
 * the file so that a reload knows what to leave running. The comparisons nest: same_bus builds on
 * same_line and same_unit. Nothing here keeps state; each answer comes from the arguments alone.
 */
#include "tools/ktx6-host/site_run_config.h"

#include <algorithm>

namespace ktx6host {

Options bus_options(const Options& opt, const site::Bus& b) {
    Options o = opt;
    // Starts from a blank link, so a link setting of the command line reaches the bus only if it
    // is copied by hand below.
    o.link = standin::LinkOptions{};
    o.link.timeout_ms = b.timeout_ms;
    o.link.keep_trying = opt.link.keep_trying;
    o.link.read_function = opt.link.read_function;
    if (b.kind == site::Bus::Kind::Tcp) {
        o.connection = Connection::Tcp;
        o.link.tcp_host = b.tcp_host;
        o.link.tcp_port = b.tcp_port;
    } else {
        o.connection = Connection::Serial;
        o.link.serial_device = b.serial;
        o.link.baud = b.baud;
        o.link.parity = b.parity;
        o.link.stop_bits = b.stop_bits;
    }
    o.units.clear();
    for (const auto& u : b.units) o.units.push_back(u.unit);
    // front() needs a bus with at least one unit.
    o.link.unit = o.units.front();
    return o;
}

// The first profile named, in file order: units with "", "a" and "b" give "a", and
// refuse_unsupported then refuses "b" but lets the unnamed one pass.
std::string site_profile(const site::Site& s) {
    for (const auto& b : s.buses)
        for (const auto& u : b.units)
            if (!u.profile.empty()) return u.profile;
    return "";
}

// take_over moves a live device to the new bus on this answer, so a field that shapes the device
// must be compared here.
bool same_unit(const site::Unit& a, const site::Unit& b) {
    return a.unit == b.unit && a.data_id == b.data_id && a.cabinet == b.cabinet &&
           a.settings == b.settings && a.profile == b.profile;
}

bool same_line(const site::Bus& a, const site::Bus& b) {
    return a.name == b.name && a.kind == b.kind && a.serial == b.serial && a.baud == b.baud &&
           a.parity == b.parity && a.stop_bits == b.stop_bits && a.tcp_host == b.tcp_host &&
           a.tcp_port == b.tcp_port && a.timeout_ms == b.timeout_ms;
}

bool same_bus(const site::Bus& a, const site::Bus& b) {
    // Units are compared in order and number: units 1, 2 against 2, 1 count as a changed bus.
    return same_line(a, b) &&
           std::equal(a.units.begin(), a.units.end(), b.units.begin(), b.units.end(), same_unit);
}

// A changed interval or unit backoff is not reported, as reload_site replaces every bus for those.
std::string restart_only_change(const site::Site& running, const site::Site& read) {
    // The site's outputs are made once, before the buses.
    if (read.serve != running.serve || read.mqtt != running.mqtt || read.history != running.history ||
        read.metrics_file != running.metrics_file)
        return "serve, mqtt, history and metrics-file change only with a restart";
    // A writer holds the path of the socket it was told.
    if (read.control_socket != running.control_socket)
        return "control_socket changes only with a restart";
    return "";
}

std::string control_socket_of(const Options& opt, const site::Site& s) {
    return opt.control_socket.empty() ? s.control_socket : opt.control_socket;
}

std::string names_of(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

// Options are judged by value, so run_site asks before site_output_options works on its copy.
const char* one_bus_option(const Options& o) {
    if (o.connection != Connection::Demo) return "--tcp and --serial";
    if (o.units != std::vector<int>{1} || o.data_id != 1) return "--unit and --data-id";
    if (!o.settings.empty() || !o.unit_profile.empty()) return "--settings and --units";
    if (!o.writes.empty() || !o.reads.empty()) return "--write and --read";
    if (o.serve || o.mqtt.enabled || !o.history.empty() || !o.metrics_file.empty())
        return "--serve, --mqtt, --history and --metrics-file";
    return nullptr;
}

}  // namespace ktx6host
