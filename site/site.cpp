/*
 * Turns the text of a TOML site file into a Site and gathers the faults found on the way instead
 * of stopping at the first. Both public readers end in one parse step; read_site loads the file
 * first, takes its folder as the base for relative names and turns on the check of input files. A
 * Reader then walks from the root to the buses and their units, with small helpers that fetch a
 * key and check its type and range, so a key that is absent keeps the struct's default. The
 * Reader's maps last for the whole walk, which is how duplicates on different buses are caught.
 * Faults are noted in the order of the walk and sorted by line at the end.
 */
#include "site/site.h"

#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

#include <toml++/toml.h>

namespace site {

namespace {

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// "HOST:PORT" (HOST may be [v6]); false with a reason. An empty host is
// taken when `host_optional`, and then PORT alone too.
bool split_endpoint(const std::string& text, bool host_optional, std::string& host, int& port,
                    int low_port, std::string& why) {
    // The last colon splits, so the colons of a bracketed IPv6 host stay with it: "[::1]:502"
    // gives "[::1]" and "502", and the brackets come off below. Without a colon the whole text is
    // the port.
    const auto colon = text.rfind(':');
    std::string h = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // Five digits at most keep std::stoi from overflowing. Other text becomes -1, which is under
    // both lower bounds in use, 0 and 1, and so fails the range test.
    const bool digits = !p.empty() && p.size() <= 5 &&
                        std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); });
    const int n = digits ? std::stoi(p) : -1;
    const std::string form = host_optional ? "[HOST:]PORT" : "HOST:PORT";
    // With `host_optional`, "8080" passes as a port without a host, while ":8080" is refused.
    // `host` and `port` are written only after this test, so a refusal leaves the caller's values
    // alone.
    if ((h.empty() && (!host_optional || colon != std::string::npos)) || n < low_port || n > 65535) {
        why = "expected " + form + " with a port " + std::to_string(low_port) + "-65535, not '" + text + "'";
        return false;
    }
    host = h;
    port = n;
    return true;
}

// What a table of the file is read into: each value checked for its type
// and range, every key it does not know reported.
class Reader {
public:
    // `errors` is held by reference and has to outlive the Reader. One Reader serves one file: its
    // maps would take a second file's names and ids for duplicates.
    Reader(std::vector<Error>& errors, std::string base_dir, bool check_files)
        : errors_(errors), base_dir_(std::move(base_dir)), check_files_(check_files) {}

    void read(const toml::table& root, Site& s);

private:
    void read_outputs(const toml::table& root, Site& s);
    void read_bus(const toml::table& t, const std::string& key, Bus& b);
    void read_line(const toml::table& t, const std::string& key, Bus& b);
    void read_unit(const toml::table& t, const std::string& key, Unit& u);
    void read_units(Bus& b, const std::string& key, const toml::array& units);

    void add(int line, const std::string& key, const std::string& message) {
        errors_.push_back({line, key, message});
    }
    void unknown_keys(const toml::table& t, const std::string& prefix, const char* what,
                      std::initializer_list<const char*> known);
    // Each of these: false when the key is absent (a missing required key
    // is reported, with the table's line) or its value is refused (reported).
    bool text(const toml::table& t, const std::string& prefix, const char* name, std::string& out,
              bool required = false);
    bool integer(const toml::table& t, const std::string& prefix, const char* name, long long low,
                 long long high, long long& out, bool required = false);
    // A file name, made relative to the site file's folder; an input file
    // must be readable too.
    bool file(const toml::table& t, const std::string& prefix, const char* name, std::string& out);
    bool input_file(const toml::table& t, const std::string& prefix, const char* name, std::string& out);
    // front() needs a path that is not empty; file() passes one from text(), which refuses empty
    // strings. With the base "conf", "a.json" becomes "conf/a.json" and "/a.json" stays.
    std::string in_base(const std::string& path) const {
        return base_dir_.empty() || path.front() == '/' ? path : base_dir_ + "/" + path;
    }

    std::vector<Error>& errors_;
    std::string base_dir_;
    bool check_files_;  // whether the files a unit names must be readable
    // This map and the two below span all buses. Unit ids may repeat from bus to bus, so
    // read_units() keeps a map for each bus.
    std::map<std::uint32_t, int> data_ids_;  // data id, the line it is first given at
    std::map<std::string, int> names_;       // bus name, its line
    std::map<std::string, int> devices_;     // serial device, its line
};

std::string key_of(const std::string& prefix, const char* name) {
    return prefix.empty() ? name : prefix + "." + name;
}

void Reader::unknown_keys(const toml::table& t, const std::string& prefix, const char* what,
                          std::initializer_list<const char*> known) {
    for (auto&& [k, v] : t) {
        // A std::string makes std::find compare characters; two const char* would be compared as
        // pointers.
        const std::string name(k.str());
        if (std::find(known.begin(), known.end(), name) == known.end())
            add(line_of(v), key_of(prefix, name.c_str()), std::string("not a key of ") + what);
    }
}

bool Reader::text(const toml::table& t, const std::string& prefix, const char* name,
                  std::string& out, bool required) {
    const toml::node* n = t.get(name);
    if (!n) {
        if (required) add(line_of(t), key_of(prefix, name), "is missing");
        return false;
    }
    const auto* s = n->as_string();
    // Wrong type and empty text are both refused, so true promises a non-empty `out`.
    if (!s || s->get().empty()) {
        add(line_of(*n), key_of(prefix, name), s ? "expected a string, not an empty one" : "expected a string");
        return false;
    }
    out = s->get();
    return true;
}

bool Reader::integer(const toml::table& t, const std::string& prefix, const char* name,
                     long long low, long long high, long long& out, bool required) {
    const toml::node* n = t.get(name);
    if (!n) {
        if (required) add(line_of(t), key_of(prefix, name), "is missing");
        return false;
    }
    // Null for any other type, so 9600.0 is refused too. `out` changes only on success, which lets
    // callers share one scratch variable and keep a field's default.
    const auto* i = n->as_integer();
    const std::string range = std::to_string(low) + "-" + std::to_string(high);
    if (!i) {
        add(line_of(*n), key_of(prefix, name), "expected an integer " + range);
        return false;
    }
    if (i->get() < low || i->get() > high) {
        add(line_of(*n), key_of(prefix, name),
            "expected an integer " + range + ", not " + std::to_string(i->get()));
        return false;
    }
    out = i->get();
    return true;
}

bool Reader::file(const toml::table& t, const std::string& prefix, const char* name, std::string& out) {
    if (!text(t, prefix, name, out)) return false;
    out = in_base(out);
    return true;
}

bool Reader::input_file(const toml::table& t, const std::string& prefix, const char* name,
                        std::string& out) {
    if (!file(t, prefix, name, out)) return false;
    // Opening the file is the test, and the temporary stream closes again at once. `out` already
    // holds the full path when it fails.
    if (check_files_ && !std::ifstream(out)) {
        add(line_of(*t.get(name)), key_of(prefix, name), "cannot read " + out);
        return false;
    }
    return true;
}

void Reader::read(const toml::table& root, Site& s) {
    unknown_keys(root, "", "the site file",
                 {"interval", "unit_backoff_max_s", "serve", "mqtt", "history", "metrics-file",
                  "control_socket", "bus"});
    read_outputs(root, s);
    const toml::node* buses = root.get("bus");
    if (!buses) {
        add(0, "bus", "no [[bus]]: a site has at least one bus");
        return;
    }
    const toml::array* list = buses->as_array();
    if (!list || !list->is_array_of_tables()) {
        add(line_of(*buses), "bus", "expected [[bus]] tables");
        return;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        Bus b;
        // as_table() cannot be null, since is_array_of_tables() held. A bus with faults is added
        // as well, so positions in `buses` match the indices in the error keys.
        read_bus(*(*list)[i].as_table(), "bus[" + std::to_string(i) + "]", b);
        s.buses.push_back(std::move(b));
    }
}

void Reader::read_outputs(const toml::table& root, Site& s) {
    if (const toml::node* n = root.get("interval")) {
        const auto v = n->value<double>();
        // value<double>() takes integers too: interval = 2 reads as 2.0. The range is a negated
        // test because TOML allows nan, which fails both comparisons and is refused.
        if (!v || !n->is_number() || !(*v >= 0 && *v <= 86400))
            add(line_of(*n), "interval", "expected seconds, a number 0-86400");
        else
            s.interval = *v;
    }
    if (const toml::node* n = root.get("unit_backoff_max_s")) {
        const auto v = n->value<double>();
        if (!v || !n->is_number() || !(*v >= 0 && *v <= 86400))
            add(line_of(*n), "unit_backoff_max_s", "expected seconds, a number 0-86400");
        else
            s.unit_backoff_max_s = *v;
    }
    if (const toml::node* n = root.get("serve")) {
        std::string host, why;
        int port = 0;
        // A bare integer is a port: serve = 8080 is stored as "8080", the same as the string form.
        // Other types go on to text(), which reports what is not a string. `host` and `port` serve
        // the check alone and are dropped.
        if (const auto* i = n->as_integer()) {
            if (i->get() < 0 || i->get() > 65535)
                add(line_of(*n), "serve", "expected a port 0-65535, not " + std::to_string(i->get()));
            else
                s.serve = std::to_string(i->get());
        } else if (text(root, "", "serve", s.serve) &&
                   !split_endpoint(s.serve, true, host, port, 0, why)) {
            add(line_of(*n), "serve", why);
        }
    }
    if (text(root, "", "mqtt", s.mqtt) && s.mqtt.rfind("mqtt://", 0) != 0 &&
        s.mqtt.rfind("mqtts://", 0) != 0)
        add(line_of(*root.get("mqtt")), "mqtt", "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    file(root, "", "history", s.history);
    file(root, "", "metrics-file", s.metrics_file);
    // A Unix socket's path has room for this many bytes, no more.
    constexpr std::size_t kSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
    // One byte of sun_path is left for the closing NUL: with Linux's 108 bytes the limit is 107.
    // The length is taken after file() has put the folder in front, so a short relative name can
    // still be too long.
    if (file(root, "", "control_socket", s.control_socket) && s.control_socket.size() > kSocketPath)
        add(line_of(*root.get("control_socket")), "control_socket",
            "expected a socket's path of at most " + std::to_string(kSocketPath) + " bytes, not " +
                std::to_string(s.control_socket.size()));
}

void Reader::read_bus(const toml::table& t, const std::string& key, Bus& b) {
    b.line = line_of(t);
    unknown_keys(t, key, "a [[bus]]",
                 {"name", "serial", "baud", "parity", "stop_bits", "tcp", "timeout_ms", "unit"});
    if (text(t, key, "name", b.name, true)) {
        const auto [at, fresh] = names_.emplace(b.name, line_of(*t.get("name")));
        if (!fresh)
            add(line_of(*t.get("name")), key + ".name",
                "'" + b.name + "' is the name of another bus (line " + std::to_string(at->second) + ")");
    }
    read_line(t, key, b);
    long long n = 0;
    if (integer(t, key, "timeout_ms", 1, 600000, n)) b.timeout_ms = static_cast<int>(n);
    const toml::node* units = t.get("unit");
    const toml::array* list = units ? units->as_array() : nullptr;
    if (!units) {
        add(b.line, key + ".unit", "a bus without [[bus.unit]]: it has at least one unit");
    } else if (!list || !list->is_array_of_tables()) {
        add(line_of(*units), key + ".unit", "expected [[bus.unit]] tables");
    } else {
        read_units(b, key, *list);
    }
}

// Where the bus is: a serial line with its format, or a TCP endpoint.
void Reader::read_line(const toml::table& t, const std::string& key, Bus& b) {
    const bool serial = text(t, key, "serial", b.serial);
    std::string endpoint, why;
    const bool tcp = text(t, key, "tcp", endpoint);
    // Presence is asked with get(), not taken from text()'s results: a `serial` of the wrong type
    // is already reported and must not be called absent too.
    if (t.get("serial") && t.get("tcp")) {
        add(line_of(*t.get("tcp")), key + ".tcp", "a bus is on serial or on tcp, not both");
    } else if (!t.get("serial") && !t.get("tcp")) {
        add(b.line, key, "expected serial = \"DEVICE\" or tcp = \"HOST:PORT\"");
    }
    // Port 0 is refused here, though `serve` takes it. After a refusal tcp_host and tcp_port keep
    // their defaults.
    if (tcp && !split_endpoint(endpoint, false, b.tcp_host, b.tcp_port, 1, why))
        add(line_of(*t.get("tcp")), key + ".tcp", why);
    if (tcp && !serial) b.kind = Bus::Kind::Tcp;
    if (serial) {
        const auto [at, fresh] = devices_.emplace(b.serial, line_of(*t.get("serial")));
        if (!fresh)
            add(line_of(*t.get("serial")), key + ".serial",
                b.serial + " is the line of another bus (line " + std::to_string(at->second) + ")");
    }
    for (const char* name : {"baud", "parity", "stop_bits"})
        if (t.get(name) && t.get("tcp") && !t.get("serial"))
            add(line_of(*t.get(name)), key_of(key, name), "is for a serial bus, not tcp");
    long long n = 0;
    if (integer(t, key, "baud", 50, 4000000, n)) b.baud = static_cast<int>(n);
    if (integer(t, key, "stop_bits", 1, 2, n)) b.stop_bits = static_cast<int>(n);
    std::string parity;
    if (text(t, key, "parity", parity)) {
        if (parity == "N" || parity == "E" || parity == "O")
            b.parity = parity[0];
        else
            add(line_of(*t.get("parity")), key + ".parity", "expected \"N\", \"E\" or \"O\", not \"" + parity + "\"");
    }
}

void Reader::read_units(Bus& b, const std::string& key, const toml::array& units) {
    std::map<int, int> ids;  // unit id, the line it is first given at
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::string at = key + ".unit[" + std::to_string(i) + "]";
        Unit u;
        read_unit(*units[i].as_table(), at, u);
        // 0 marks an id that read_unit() refused; without this test two bad ids would count as
        // duplicates of each other. A non-zero id also proves that the key exists, so get("unit")
        // is not null.
        if (u.unit != 0) {
            const int line = line_of(*units[i].as_table()->get("unit"));
            const auto [first, fresh] = ids.emplace(u.unit, line);
            if (!fresh)
                add(line, at + ".unit",
                    std::to_string(u.unit) + " is another unit's id on this bus (line " +
                        std::to_string(first->second) + ")");
        }
        b.units.push_back(std::move(u));
    }
}

void Reader::read_unit(const toml::table& t, const std::string& key, Unit& u) {
    u.line = line_of(t);
    unknown_keys(t, key, "a [[bus.unit]]", {"unit", "data_id", "cabinet", "settings", "profile"});
    long long n = 0;
    // 0 replaces the struct's default of 1, which is a valid id and would hide that none was read.
    u.unit = integer(t, key, "unit", 1, 247, n, true) ? static_cast<int>(n) : 0;
    // The upper bound is 2^32 - 1, the largest std::uint32_t, so the cast keeps the value.
    if (integer(t, key, "data_id", 0, 4294967295LL, n, true)) {
        u.data_id = static_cast<std::uint32_t>(n);
        const int line = line_of(*t.get("data_id"));
        const auto [first, fresh] = data_ids_.emplace(u.data_id, line);
        if (!fresh)
            add(line, key + ".data_id",
                std::to_string(n) + " is another unit's data id (line " + std::to_string(first->second) + ")");
    }
    // Not read with text(), which refuses an empty string: a cabinet may be empty.
    if (const toml::node* c = t.get("cabinet")) {
        if (const auto* s = c->as_string())
            u.cabinet = s->get();
        else
            add(line_of(*c), key + ".cabinet", "expected a string");
    }
    input_file(t, key, "settings", u.settings);
    input_file(t, key, "profile", u.profile);
}

// "conf/site.toml" gives "conf" and a bare "site.toml" gives "", which in_base() takes as no base.
// "/site.toml" would come out empty as well, hence its own case.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string describe(const std::string& path, const Error& e) {
    std::string out = path;
    if (e.line > 0) out += ":" + std::to_string(e.line);
    out += ": ";
    if (!e.key.empty()) out += e.key + ": ";
    return out + e.message;
}

namespace {

bool parse(const std::string& text, const std::string& base_dir, bool check_files, Site& site,
           std::vector<Error>& errors) {
    // Errors already in the list are the caller's; only those added from here on are sorted and
    // decide the result.
    const std::size_t before = errors.size();
    toml::table root;
    try {
        root = toml::parse(std::string_view(text));
    } catch (const toml::parse_error& e) {
        errors.push_back({static_cast<int>(e.source().begin.line), "",
                          "not TOML: " + std::string(e.description())});
        return false;
    }
    // Cleared only once the text has parsed, so a syntax error leaves `site` as it was. After a
    // faulty value it holds what could be read.
    site = Site{};
    Reader(errors, base_dir, check_files).read(root, site);
    std::stable_sort(errors.begin() + static_cast<long>(before), errors.end(),
                     [](const Error& a, const Error& b) { return a.line < b.line; });
    return errors.size() == before;
}

}  // namespace

bool parse_site(const std::string& text, const std::string& base_dir, Site& site,
                std::vector<Error>& errors) {
    return parse(text, base_dir, false, site, errors);
}

bool read_site(const std::string& path, Site& site, std::vector<Error>& errors) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting a buffer that yields no characters sets failbit, so an empty file is reported here
    // too.
    if (!in || !(text << in.rdbuf())) {
        errors.push_back({0, "", "cannot be read"});
        return false;
    }
    return parse(text.str(), folder_of(path), true, site, errors);
}

}  // namespace site
