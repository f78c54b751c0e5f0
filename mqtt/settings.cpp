#include "mqtt/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <mosquitto.h>

namespace ktx6mqtt {

namespace {

struct OptionDef {
    const char* name;
    bool has_value;
};
constexpr OptionDef kOptions[] = {
    {"mqtt", true},          {"mqtt-topic", true},         {"mqtt-qos", true},
    {"mqtt-user", true},     {"mqtt-password-file", true}, {"mqtt-ca", true},
    {"mqtt-insecure", false}, {"mqtt-client-id", true},    {"mqtt-outbox", true},
    {"mqtt-outbox-max", true},
    // Refused with a pointer to the file: a password on the command line is
    // visible to every user of the machine.
    {"mqtt-password", true},
};

bool whole_number(const std::string& text, long long lo, long long hi, long long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    value = v;
    return true;
}

}  // namespace

bool parse_broker_url(const std::string& text, BrokerUrl& url, std::string& error) {
    BrokerUrl u;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        u.tls = true;
        u.port = 8883;
    } else {
        error = "--mqtt: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    if (rest.find('@') != std::string::npos) {
        error = "--mqtt: no user or password in the URL; use --mqtt-user and --mqtt-password-file";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = "--mqtt: an IPv6 address ends in ']'";
            return false;
        }
        u.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "--mqtt: expected :PORT after the address";
                return false;
            }
            port = after.substr(1);
            if (port.empty()) {
                error = "--mqtt: the port is missing after ':'";
                return false;
            }
        }
    } else {
        const auto colon = rest.find(':');
        u.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                error = "--mqtt: the port is missing after ':'";
                return false;
            }
        }
    }
    if (u.host.empty() || u.host.find_first_of("/?# ") != std::string::npos) {
        error = "--mqtt: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    if (!port.empty()) {
        long long n = 0;
        if (!whole_number(port, 1, 65535, n)) {
            error = "--mqtt: the port is 1-65535, not '" + port + "'";
            return false;
        }
        u.port = static_cast<int>(n);
    }
    url = u;
    return true;
}

bool is_option(const std::string& name, bool& has_value) {
    for (const auto& o : kOptions)
        if (name == o.name) {
            has_value = o.has_value;
            return true;
        }
    return false;
}

bool set_option(const std::string& name, const std::string& value, Settings& s,
                std::string& error) {
    long long n = 0;
    auto bad = [&](const std::string& what) {
        error = "--" + name + ": " + what;
        return false;
    };
    if (name == "mqtt") {
        if (!parse_broker_url(value, s.broker, error)) return false;
        s.enabled = true;
    } else if (name == "mqtt-topic") {
        if (value.empty() || value.front() == '/' || value.back() == '/')
            return bad("a topic prefix such as site/cabinet7, not '" + value + "'");
        if (mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) != MOSQ_ERR_SUCCESS ||
            mosquitto_pub_topic_check2(value.c_str(), value.size()) != MOSQ_ERR_SUCCESS)
            return bad("no + or # and valid UTF-8, not '" + value + "'");
        s.topic_prefix = value;
    } else if (name == "mqtt-qos") {
        if (value != "0" && value != "1") return bad("expected 0 or 1, not '" + value + "'");
        s.qos = value[0] - '0';
    } else if (name == "mqtt-user") {
        if (value.empty()) return bad("a user name is needed");
        s.user = value;
    } else if (name == "mqtt-password-file") {
        if (value.empty()) return bad("a path is needed");
        s.password_file = value;
    } else if (name == "mqtt-password") {
        return bad("a password is never given on the command line; put it in a file readable "
                   "only by you and give --mqtt-password-file FILE");
    } else if (name == "mqtt-ca") {
        if (value.empty()) return bad("a path is needed");
        s.ca_file = value;
    } else if (name == "mqtt-insecure") {
        s.insecure = true;
    } else if (name == "mqtt-client-id") {
        if (value.empty() || value.size() > 200) return bad("1 to 200 characters");
        s.client_id = value;
    } else if (name == "mqtt-outbox") {
        if (value.empty()) return bad("a path is needed");
        s.outbox = value;
    } else if (name == "mqtt-outbox-max") {
        if (!whole_number(value, 1, 100000000LL, n))
            return bad("expected a count 1-100000000, not '" + value + "'");
        s.outbox_max = n;
    } else {
        return bad("not an MQTT option");
    }
    return true;
}

bool check(const Settings& s, std::string& error) {
    const bool any = !s.user.empty() || !s.password_file.empty() || !s.ca_file.empty() ||
                     s.insecure || !s.client_id.empty() || !s.outbox.empty() ||
                     s.outbox_max != kDefaultOutboxMax || s.qos != 0 || s.topic_prefix != "ktx6";
    if (!s.enabled) {
        if (any) error = "the --mqtt-... options need --mqtt URL";
        return !any;
    }
    if (!s.broker.tls && (!s.ca_file.empty() || s.insecure)) {
        error = "--mqtt-ca and --mqtt-insecure need an mqtts:// broker";
        return false;
    }
    if (!s.ca_file.empty() && s.insecure) {
        error = "--mqtt-ca and --mqtt-insecure exclude each other";
        return false;
    }
    if (!s.password_file.empty() && s.user.empty()) {
        error = "--mqtt-password-file needs --mqtt-user";
        return false;
    }
    return true;
}

bool read_password(const std::string& path, std::string& password, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the MQTT password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        error = "the MQTT password file " + path + " has no password on its first line";
        return false;
    }
    password = line;
    return true;
}

std::string client_id_for(const Settings& s, std::uint32_t data_id, bool several) {
    const std::string id = std::to_string(data_id);
    if (!s.client_id.empty()) return several ? s.client_id + "-" + id : s.client_id;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "gateway");
    std::string h = host;
    // A dotted host name's first label is enough to tell gateways apart.
    h = h.substr(0, h.find('.'));
    return "ktx6-" + h + "-" + id;
}

bool default_outbox_path(std::string& path, std::string& error) {
    std::string dir;
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
        dir = state;
        dir = dir.substr(0, dir.find(':'));  // several folders: the first
    } else {
        std::string base;
        if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
            base = xdg;
        } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
            base = std::string(home) + "/.local/state";
        } else {
            error = "no folder for the MQTT outbox (no HOME); give --mqtt-outbox FILE";
            return false;
        }
        dir = base + "/ktx6-host";
        // mkdir -p of the two levels that may be missing.
        for (const std::string& d : {base.substr(0, base.rfind('/')), base, dir}) {
            if (d.empty()) continue;
            if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
                error = "cannot create " + d + " for the MQTT outbox: " + std::strerror(errno);
                return false;
            }
        }
    }
    path = dir + "/mqtt-outbox.db";
    return true;
}

const char* usage_lines() {
    return R"(MQTT (snapshots, alarm events and status to a broker; docs/mqtt.md):
  --mqtt URL            mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)
  --mqtt-topic PREFIX   topics PREFIX/DATA_ID/snapshot|alarm|status (default ktx6)
  --mqtt-qos 0|1        QoS of the snapshots (default 0); alarm events and
                        status always QoS 1
  --mqtt-user NAME      user name for the broker
  --mqtt-password-file FILE
                        the password, on the file's first line
  --mqtt-ca FILE        CA certificate that the mqtts:// broker's must chain to
                        (default: the system's certificate store)
  --mqtt-insecure       mqtts:// without checking the broker's certificate
  --mqtt-client-id ID   (default ktx6-HOSTNAME-DATA_ID)
  --mqtt-outbox FILE    SQLite file of the events waiting for the broker
                        (default: the --history database, else
                        ~/.local/state/ktx6-host/mqtt-outbox.db)
  --mqtt-outbox-max N   events kept waiting per device (default 10000); the
                        oldest beyond it are dropped and counted
)";
}

}  // namespace ktx6mqtt
