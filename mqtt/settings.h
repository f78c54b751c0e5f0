// What the runner's --mqtt options ask for, parsed and checked, with no
// knowledge of the runner itself.
#pragma once

#include <cstdint>
#include <string>

namespace ktx6mqtt {

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; [v6]:PORT for an IPv6 address.
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 1883;
};

bool parse_broker_url(const std::string& text, BrokerUrl& url, std::string& error);

// Events that wait for the broker, per device, unless --mqtt-outbox-max says otherwise.
constexpr std::int64_t kDefaultOutboxMax = 10000;
constexpr int kDefaultKeepaliveSeconds = 30;

struct Settings {
    bool enabled = false;
    BrokerUrl broker;
    std::string topic_prefix = "ktx6";
    int qos = 0;                 // snapshots; alarm events and status always go with QoS 1
    std::string user;
    std::string password_file;   // never the password itself
    std::string ca_file;         // empty with mqtts: the system's certificate store
    bool insecure = false;       // mqtts without checking the broker
    std::string client_id;       // empty: from the host name and the data id
    std::string outbox;          // empty: the history database, else the default file
    std::int64_t outbox_max = kDefaultOutboxMax;
    int keepalive = kDefaultKeepaliveSeconds;
};

// Applies one --mqtt option; false with a one-line reason. The reason never
// holds the value of an option that could be a secret.
bool set_option(const std::string& name, const std::string& value, Settings& settings,
                std::string& error);

// After every option is in: the ones that only make sense together.
bool check(const Settings& settings, std::string& error);

// The first line of the password file, without its line end. Only a regular
// file of at most 4 KiB is read.
bool read_password(const std::string& path, std::string& password, std::string& error);

// --mqtt-ca FILE: a regular file of at most 1 MiB that holds at least one PEM
// certificate. False with a line that names the file and what is wrong.
bool check_ca_file(const std::string& path, std::string& error);

// The folder of the system's certificate store, as OpenSSL finds it
// ($SSL_CERT_DIR, else its built-in one).
std::string system_ca_dir();

// 12 hex digits that tell this machine from others with the same host name:
// an HMAC-SHA-256 keyed with the machine id in `machine_id_file`, so that the
// id itself is never shown. "" when the file holds no machine id.
std::string machine_tag(const std::string& machine_id_file);

// "ktx6-HOST-TAG-DATAID" (TAG from machine_tag(), left out when there is
// none): unique per device and gateway, stable across restarts, different
// on cloned images that share a host name. With --mqtt-client-id, that id for
// one device, ID-DATAID for several.
std::string client_id_for(const Settings& settings, std::uint32_t data_id, bool several,
                          const std::string& tag);
// The same with this machine's tag (/etc/machine-id, else /var/lib/dbus/machine-id).
std::string client_id_for(const Settings& settings, std::uint32_t data_id, bool several);

// Where the outbox lives when neither --mqtt-outbox nor a history database
// names it: $STATE_DIRECTORY (a systemd service), else $XDG_STATE_HOME or
// ~/.local/state, in ktx6-host/mqtt-outbox.db. Creates the folder.
bool default_outbox_path(std::string& path, std::string& error);

}  // namespace ktx6mqtt
