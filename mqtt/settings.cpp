/*
 * Turns the MQTT command line options into Settings and prepares what a connection needs from the
 * system: password, CA file, client id and outbox path. set_option takes one option at a time and
 * judges its value alone; check looks at how the options fit together, so it belongs after the
 * last of them. Functions that can fail return false with a message for the user in error.
 * Password, CA and machine id files are all read through read_small_file, which bounds their size.
 */
#include "mqtt/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace ktx6mqtt {

namespace {

bool whole_number(const std::string& text, long long lo, long long hi, long long& value) {
    // strtoll itself would accept a sign or a leading space, so these are turned away first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    value = v;
    return true;
}

// A password is one line; a bundle of CA certificates a few hundred KB.
constexpr std::size_t kMaxPasswordFile = 4 * 1024;
constexpr std::size_t kMaxCaFile = 1024 * 1024;
// /etc/machine-id is 32 hex digits and a line end.
constexpr std::size_t kMaxMachineIdFile = 64;

// The whole of a regular file of at most `max` bytes. Anything else (a device
// such as /dev/zero, a FIFO, a folder) is refused before it is read, and a
// file that grows meanwhile is read no further than one byte past `max`.
// `what` names the file in the messages ("the MQTT password file").
bool read_small_file(const std::string& path, std::size_t max, const char* limit,
                     const std::string& what, std::string& text, std::string& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string out;
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = what + " " + path + " is not a regular file";
        ok = false;
    } else {
        char buf[4096];
        // A file of exactly max bytes gets one more read, which finds its end; a longer one leaves
        // the loop with more than max and is refused below.
        while (out.size() <= max) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
                ok = false;
            }
            // Ends the loop both at the end of the file (0) and after an error, which has already
            // cleared ok.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        if (ok && out.size() > max) {
            error = what + " " + path + " is larger than " + limit;
            ok = false;
        }
    }
    ::close(fd);
    if (ok) text = std::move(out);
    return ok;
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
        // The host goes on without its brackets: in [::1]:1884 the bracket closes at index 4, so
        // three characters from index 1 are taken and :1884 is left over.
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
        // Splits at the first colon, so an IPv6 address needs its brackets: fe80::1 would give the
        // host fe80 and the port ":1", which is no number.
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

bool set_option(const std::string& name, const std::string& value, Settings& s,
                std::string& error) {
    long long n = 0;
    // Always returns false, so a branch can set the message and leave in one statement.
    auto bad = [&](const std::string& what) {
        error = "--" + name + ": " + what;
        return false;
    };
    if (name == "mqtt") {
        // The feature is switched on only by a URL that parsed; check relies on enabled to tell
        // whether the other options make sense.
        if (!parse_broker_url(value, s.broker, error)) return false;
        s.enabled = true;
    } else if (name == "mqtt-topic") {
        // In MQTT a slash at either end stands for an empty topic level.
        if (value.empty() || value.front() == '/' || value.back() == '/')
            return bad("a topic prefix such as site/cabinet7, not '" + value + "'");
        // + and # are wildcards for subscriptions, and a topic that is published to may not
        // contain them.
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
        // The option is a plain switch, so its value is not looked at.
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
    // Options are recognised by differing from their defaults, so one given with its default
    // value, such as --mqtt-qos 0, does not count here.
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
    // The reverse is allowed: a user without a password file passes.
    if (!s.password_file.empty() && s.user.empty()) {
        error = "--mqtt-password-file needs --mqtt-user";
        return false;
    }
    return true;
}

bool read_password(const std::string& path, std::string& password, std::string& error) {
    std::string text;
    if (!read_small_file(path, kMaxPasswordFile, "4 KiB; not a password file",
                         "the MQTT password file", text, error))
        return false;
    // Without a line end find gives npos and the whole text is the line. The '\r' of a Windows
    // line end is dropped next; spaces are kept as part of the password.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        error = "the MQTT password file " + path + " has no password on its first line";
        return false;
    }
    password = line;
    return true;
}

bool check_ca_file(const std::string& path, std::string& error) {
    const std::string what = "the MQTT CA file";
    std::string text;
    if (!read_small_file(path, kMaxCaFile, "1 MiB; not a CA certificate file", what, text, error))
        return false;
    // What libmosquitto hands to OpenSSL later, read the same way now, so that
    // a wrong file is named at start and not at every connection attempt.
    ERR_clear_error();
    // The BIO reads from text's own memory, so text must outlive it. The size fits an int because
    // the file was limited to 1 MiB.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    int certificates = 0;
    if (infos) {
        // An entry may hold a key or a revocation list instead of a certificate, so entries with
        // an x509 are counted, not the stack's size.
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
            if (sk_X509_INFO_value(infos, i)->x509) ++certificates;
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    BIO_free(bio);
    char reason[256] = "";
    // Takes the oldest error queued since the clearing above. The queue is emptied again
    // afterwards, so that later OpenSSL calls on this thread do not report this one's errors.
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
    ERR_clear_error();
    if (!infos) {
        error = what + " " + path + " is not PEM that OpenSSL can read (" + reason + ")";
        return false;
    }
    if (certificates == 0) {
        error = what + " " + path + " holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
        return false;
    }
    return true;
}

std::string system_ca_dir() {
    // OpenSSL names the environment variable itself; unset or empty, its built-in folder is used.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    return dir && *dir ? dir : X509_get_default_cert_dir();
}

// Gives 12 hex digits that stay the same for the same machine id, or an empty string when there is
// no usable id, which callers take as "no tag" and not as an error.
std::string machine_tag(const std::string& machine_id_file) {
    std::string text, ignored;
    if (!read_small_file(machine_id_file, kMaxMachineIdFile, "", "", text, ignored)) return "";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // 32 hex digits; "uninitialized" (a first boot) or an empty file is none.
    if (text.size() != 32 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "";
    // Keyed with the machine id, as systemd derives ids for applications: the
    // tag tells machines apart and gives nothing of the id away.
    static const char kPurpose[] = "ktx6-host MQTT client id";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The machine id is the key and kPurpose the message, without its closing NUL. Changing either
    // changes the tag, and with it every client id made from it. The length check covers the six
    // bytes read below.
    if (!HMAC(EVP_sha256(), text.data(), static_cast<int>(text.size()),
              reinterpret_cast<const unsigned char*>(kPurpose), sizeof kPurpose - 1, mac, &length) ||
        length < 6)
        return "";
    static const char kHex[] = "0123456789abcdef";
    std::string tag;
    for (unsigned int i = 0; i < 6; ++i) {
        // The high half of the byte goes first, so 0x0A becomes "0a" and keeps its zero.
        tag += kHex[mac[i] >> 4];
        tag += kHex[mac[i] & 0xF];
    }
    return tag;
}

// With data_id 7, a configured id gw stays gw for one device and becomes gw-7 for several, so that
// two connections never share an id. With none configured, host cab3.site.lan and tag 0123456789ab
// give ktx6-cab3-0123456789ab-7, or ktx6-cab3-7 without a tag.
std::string client_id_for(const Settings& s, std::uint32_t data_id, bool several,
                          const std::string& tag) {
    const std::string id = std::to_string(data_id);
    if (!s.client_id.empty()) return several ? s.client_id + "-" + id : s.client_id;
    char host[256] = {};
    // One byte less than the buffer is offered, so a name cut to fit still ends in the zero set
    // above.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "gateway");
    std::string h = host;
    // The first label of a dotted host name; the tag tells clones apart.
    h = h.substr(0, h.find('.'));
    return "ktx6-" + h + (tag.empty() ? "" : "-" + tag) + "-" + id;
}

std::string client_id_for(const Settings& s, std::uint32_t data_id, bool several) {
    // A configured id needs no tag, so the machine id files are not read.
    if (!s.client_id.empty()) return client_id_for(s, data_id, several, "");
    std::string tag = machine_tag("/etc/machine-id");
    if (tag.empty()) tag = machine_tag("/var/lib/dbus/machine-id");
    return client_id_for(s, data_id, several, tag);
}

// Looks at STATE_DIRECTORY, then XDG_STATE_HOME, then HOME. Only the last two lead to folders
// being created here; systemd makes the first one itself when it sets the variable for a service.
bool default_outbox_path(std::string& path, std::string& error) {
    std::string dir;
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
        dir = state;
        dir = dir.substr(0, dir.find(':'));  // several folders: the first
    } else {
        std::string base;
        // A relative path is passed over as if unset, so the outbox does not depend on the working
        // directory.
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
            // The parent is empty when base sits directly under the root: /state has its only
            // slash at index 0.
            if (d.empty()) continue;
            // With HOME=/home/u this makes /home/u/.local, then its state folder, then ktx6-host,
            // each needing the one before. An existing folder is fine and keeps its mode; if
            // /home/u itself is absent, the first mkdir fails and is reported.
            if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
                error = "cannot create " + d + " for the MQTT outbox: " + std::strerror(errno);
                return false;
            }
        }
    }
    path = dir + "/mqtt-outbox.db";
    return true;
}

}  // namespace ktx6mqtt
