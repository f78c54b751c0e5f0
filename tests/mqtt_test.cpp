// The MQTT library's pieces without a broker: the options, the payloads
// parsed back as a consumer parses them, and the outbox on disk.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "mqtt/outbox.h"
#include "mqtt/payloads.h"
#include "mqtt/retry.h"
#include "mqtt/settings.h"
#include "support/process.h"

namespace {

using namespace ktx6mqtt;

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader r;
    EXPECT_TRUE(r.parse(text, v, false)) << text;
    return v;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(MqttUrl, AcceptsAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        int port;
    } cases[] = {
        {"mqtt://broker", true, false, "broker", 1883},
        {"mqtt://broker:1884", true, false, "broker", 1884},
        {"mqtts://broker.example.net", true, true, "broker.example.net", 8883},
        {"mqtts://10.0.0.5:9000/", true, true, "10.0.0.5", 9000},
        {"mqtt://[::1]:1883", true, false, "::1", 1883},
        {"mqtt://[fe80::1]", true, false, "fe80::1", 1883},
        {"tcp://broker:1883", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
        {"mqtt://broker:", false, false, "", 0},
        {"mqtt://broker:0", false, false, "", 0},
        {"mqtt://broker:65536", false, false, "", 0},
        {"mqtt://broker:18x3", false, false, "", 0},
        {"mqtt://broker/topic", false, false, "", 0},
        {"mqtt://user:secret@broker", false, false, "", 0},
        {"mqtt://[::1", false, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BrokerUrl url;
        std::string error;
        ASSERT_EQ(parse_broker_url(c.text, url, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("secret"), std::string::npos);
            continue;
        }
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
    }
}

TEST(MqttOptions, PasswordNeverOnTheCommandLineAndCombinationsChecked) {
    Settings s;
    std::string error;
    EXPECT_FALSE(set_option("mqtt-password", "hunter2", s, error));
    EXPECT_NE(error.find("--mqtt-password-file"), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;

    for (const char* bad : {"", "/ktx6", "ktx6/", "site/+", "a/#"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(set_option("mqtt-topic", bad, s, error));
    }
    EXPECT_TRUE(set_option("mqtt-topic", "站点/柜7", s, error)) << error;
    EXPECT_FALSE(set_option("mqtt-qos", "2", s, error));
    EXPECT_FALSE(set_option("mqtt-outbox-max", "0", s, error));

    // Options that only make sense together.
    struct Case {
        std::vector<std::pair<const char*, const char*>> options;
        bool ok;
    } cases[] = {
        {{{"mqtt", "mqtt://b"}}, true},
        {{{"mqtt-qos", "1"}}, false},  // no --mqtt
        {{{"mqtt", "mqtt://b"}, {"mqtt-ca", "ca.pem"}}, false},
        {{{"mqtt", "mqtt://b"}, {"mqtt-insecure", ""}}, false},
        {{{"mqtt", "mqtts://b"}, {"mqtt-ca", "ca.pem"}}, true},
        {{{"mqtt", "mqtts://b"}, {"mqtt-ca", "ca.pem"}, {"mqtt-insecure", ""}}, false},
        {{{"mqtt", "mqtt://b"}, {"mqtt-password-file", "pw"}}, false},  // no user
        {{{"mqtt", "mqtt://b"}, {"mqtt-user", "u"}, {"mqtt-password-file", "pw"}}, true},
    };
    for (const auto& c : cases) {
        Settings t;
        std::string trace;
        for (const auto& [name, value] : c.options) {
            trace += std::string(" --") + name + " " + value;
            ASSERT_TRUE(set_option(name, value, t, error)) << error;
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(check(t, error), c.ok) << error;
    }
}

TEST(MqttOptions, ClientIdFromHostAndDataId) {
    Settings s;
    const std::string id = client_id_for(s, 7, false);
    EXPECT_EQ(id.rfind("ktx6-", 0), 0u) << id;
    EXPECT_EQ(id.substr(id.size() - 2), "-7") << id;
    EXPECT_NE(client_id_for(s, 8, true), id);
    s.client_id = "cab7";
    EXPECT_EQ(client_id_for(s, 7, false), "cab7");
    EXPECT_EQ(client_id_for(s, 7, true), "cab7-7");
}

TEST(MqttOptions, TheDefaultClientIdTellsClonesApartAndHidesTheMachineId) {
    testsupport::TempDir dir{"ktx6-machine-id"};
    const std::string one = "0123456789abcdef0123456789abcdef", two = "fedcba9876543210fedcba9876543210";
    write_file(dir.file("one"), one + "\n");
    write_file(dir.file("two"), two + "\n");
    write_file(dir.file("first-boot"), "uninitialized\n");
    write_file(dir.file("empty"), "");
    const std::string a = machine_tag(dir.file("one")), b = machine_tag(dir.file("two"));
    EXPECT_EQ(a.size(), 12u) << a;
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(machine_tag(dir.file("one")), a) << "stable across restarts";
    // Not a piece of the id, as a cut-down id would be.
    EXPECT_EQ(one.find(a), std::string::npos);
    EXPECT_EQ(two.find(b), std::string::npos);
    for (const char* none : {"first-boot", "empty", "missing"}) EXPECT_EQ(machine_tag(dir.file(none)), "") << none;

    // Two gateways cloned from one image share the host name, not the tag.
    Settings s;
    const std::string id_a = client_id_for(s, 7, false, a), id_b = client_id_for(s, 7, false, b);
    EXPECT_NE(id_a, id_b);
    EXPECT_EQ(id_a.rfind("ktx6-", 0), 0u) << id_a;
    EXPECT_NE(id_a.find("-" + a + "-7"), std::string::npos) << id_a;
    if (!machine_tag("/etc/machine-id").empty()) {
        EXPECT_EQ(client_id_for(s, 7, false), client_id_for(s, 7, false, machine_tag("/etc/machine-id")));
    }
    s.client_id = "cab7";
    EXPECT_EQ(client_id_for(s, 7, false, a), "cab7");
}

// A self-signed CA, certificate only: the check reads it as the connection would.
constexpr const char* kTestCa = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUdb5Uqyh00axLxjrmmXJXptuMXxgwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRa3R4Ni11bml0LXRlc3QtY2EwHhcNMjYxMjE5MDMxNjMwWhcN
MzYxMjE2MDMxNjMwWjAcMRowGAYDVQQDDBFrdHg2LXVuaXQtdGVzdC1jYTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABFtj+dOIA75TBtGGyjFQ4F6C+KPlmO5tggKl
AeWFW0q9htPeeqP0YQnRVjk96rT6ScGppXqC5JkVvnaGM4QoZomjUzBRMB0GA1Ud
DgQWBBRtron83WbzeKYsEq+zCAxYj29FeTAfBgNVHSMEGDAWgBRtron83WbzeKYs
Eq+zCAxYj29FeTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQCA
0wTvPyl/e4towKJ2X5KlG4UQWZqw+1RfIaTWZh1d/wIgDr8yNOf3PB0sPr2n99sU
7H7bm1kL91sg+3QzN0FAz3A=
-----END CERTIFICATE-----
)";

TEST(MqttFiles, PasswordAndCaFilesAreReadWithinABoundAndNamedWhenWrong) {
    testsupport::TempDir dir{"ktx6-mqtt-files"};
    write_file(dir.file("pw"), "s3cret\r\nsecond line\n");
    write_file(dir.file("ca.pem"), kTestCa);
    write_file(dir.file("big"), std::string(5000, 'x'));
    write_file(dir.file("huge.pem"), std::string(1024 * 1024, '\n') + kTestCa);
    write_file(dir.file("text.pem"), "not a certificate\n");
    write_file(dir.file("cut.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    std::string password, error;
    ASSERT_TRUE(read_password(dir.file("pw"), password, error)) << error;
    EXPECT_EQ(password, "s3cret");
    EXPECT_TRUE(check_ca_file(dir.file("ca.pem"), error)) << error;

    struct Case {
        bool password;  // else the CA file
        std::string path;
        const char* says;
    } cases[] = {
        {true, "/dev/zero", "is not a regular file"},
        {true, dir.path, "is not a regular file"},
        {true, dir.file("big"), "is larger than 4 KiB"},
        {true, dir.file("missing"), "No such file or directory"},
        {false, "/nonexistent.pem", "No such file or directory"},
        {false, "/dev/zero", "is not a regular file"},
        {false, dir.file("huge.pem"), "is larger than 1 MiB"},
        {false, dir.file("text.pem"), "holds no PEM certificate"},
        {false, dir.file("cut.pem"), "is not PEM that OpenSSL can read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.password ? "password " : "CA ") + c.path);
        error.clear();
        EXPECT_FALSE(c.password ? read_password(c.path, password, error) : check_ca_file(c.path, error));
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// The connection's drops as the network thread reports them, in ms from 0.
TEST(MqttReconnect, ATakenSessionIsToldFromABrokerThatWentAway) {
    using ms = std::chrono::milliseconds;
    struct Step {
        char what;  // o opened, a accepted, c closed, f an attempt that failed
        int at;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool taken_over;
    } cases[] = {
        // Another client with the id connects whenever this one is back.
        {"taken over twice", {{'o', 0}, {'a', 5}, {'c', 300}, {'o', 400}, {'a', 405}, {'c', 700},
                              {'o', 900}, {'a', 905}}, true},
        {"taken over once", {{'o', 0}, {'a', 5}, {'c', 300}, {'o', 400}, {'a', 405}}, false},
        // A restarted broker refuses a while; the drop is not the other client's.
        {"broker restarts", {{'o', 0}, {'a', 5}, {'c', 300}, {'f', 400}, {'o', 600}, {'a', 605},
                             {'c', 900}, {'f', 1000}, {'o', 1200}, {'a', 1205}}, false},
        // Connections that lasted count as having worked.
        {"long connections", {{'o', 0}, {'a', 5}, {'c', 20000}, {'o', 20100}, {'a', 20105},
                              {'c', 40000}, {'o', 40100}, {'a', 40105}}, false},
        // A socket that never got its CONNACK is a failure, not a drop.
        {"unanswered", {{'o', 0}, {'a', 5}, {'c', 300}, {'o', 400}, {'c', 10500}, {'o', 10600},
                        {'a', 10605}, {'c', 10900}, {'o', 11000}, {'a', 11005}}, false},
    };
    const Clock::time_point t0{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionWatch w;
        for (const Step& s : c.steps) {
            const auto at = t0 + ms(s.at);
            if (s.what == 'o') w.opened(at);
            if (s.what == 'a') w.accepted(at);
            if (s.what == 'c') w.closed(at);
            if (s.what == 'f') w.failed();
        }
        EXPECT_EQ(w.taken_over(), c.taken_over);
        // Once the connection has held for a while, it is forgotten.
        EXPECT_FALSE(w.stable(t0 + ms(c.steps.back().at) + kStable - ms(1)));
        EXPECT_TRUE(w.stable(t0 + ms(c.steps.back().at) + kStable));
        EXPECT_FALSE(w.taken_over());
    }
    // CONNECT unanswered: given up after kConnackWait, not before.
    SessionWatch w;
    w.opened(t0);
    EXPECT_FALSE(w.connack_overdue(t0 + kConnackWait));
    EXPECT_TRUE(w.connack_overdue(t0 + kConnackWait + ms(1)));
    w.accepted(t0 + kConnackWait);
    EXPECT_FALSE(w.connack_overdue(t0 + kConnackWait + ms(1)));
}

TEST(MqttPayloads, ParseBackWithUtf8AsItIs) {
    Json::Value values(Json::objectValue);
    values["A面进线-A相电压"] = 2201.0;
    values["更新时间"] = "2026-12-18 17:35:2";
    SnapshotInput in{"2026-12-18T17:35:02.123Z", {42, 3}, 9, &values};
    const std::string env = envelope_json(in);
    EXPECT_NE(env.find("A面进线-A相电压"), std::string::npos) << "UTF-8 escaped: " << env;
    EXPECT_EQ(env.find('\n'), std::string::npos);
    EXPECT_EQ(env.rfind("{\"time\":", 0), 0u) << env;
    const Json::Value e = parse(env);
    EXPECT_EQ(e["time"].asString(), "2026-12-18T17:35:02.123Z");
    EXPECT_EQ(e["unit"].asInt(), 3);
    EXPECT_EQ(e["data_id"].asUInt(), 42u);
    EXPECT_EQ(e["round"].asUInt(), 9u);
    EXPECT_EQ(e["values"], values);

    // From the device's snapshot text, which escapes every non-ASCII character.
    std::string from_text;
    const std::string text = "{\"A\\u9762\\u8fdb\\u7ebf-A\\u76f8\\u7535\\u538b\":2201.0,"
                             "\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2026-12-18 17:35:2\"}\n";
    ASSERT_TRUE(envelope_from_text({in.time, {42, 3}, 9, text, true}, from_text));
    EXPECT_EQ(from_text, env);
    // By default: the engineering values under the signals' ids.
    ASSERT_TRUE(envelope_from_text({in.time, {42, 3}, 9, text}, from_text));
    EXPECT_NE(from_text.find("\"values\":{\"feed_a.phase_a.voltage\":220.1,"
                             "\"update_time\":\"2026-12-18 17:35:2\"}"),
              std::string::npos)
        << from_text;
    EXPECT_FALSE(envelope_from_text({in.time, {42, 3}, 9, "[1,2]"}, from_text));
    EXPECT_FALSE(envelope_from_text({in.time, {42, 3}, 9, "{\"cut"}, from_text));

    AlarmEvent ev{"2026-12-18T17:35:02.123Z", {42, 3}, 9, true, "406400201032",
                  "A面进线报警状态-接线错误"};
    const Json::Value a = parse(alarm_json(ev, 17));
    EXPECT_EQ(a["seq"].asInt64(), 17);
    EXPECT_EQ(a["event"].asString(), "raised");
    EXPECT_EQ(a["id"].asString(), "406400201032");
    EXPECT_EQ(a["name"].asString(), "A面进线报警状态-接线错误");
    EXPECT_EQ(a["label"].asString(), "Feed A, wiring error");
    EXPECT_EQ(a["side"].asString(), "A");
    EXPECT_EQ(a["source"].asString(), "feed");
    EXPECT_EQ(a["kind"].asString(), "wiring_error");
    ev.raised = false;
    EXPECT_EQ(parse(alarm_json(ev, 18))["event"].asString(), "cleared");

    StatusRecord st;
    st.time = in.time;
    st.device = {42, 3};
    st.round = 9;
    st.round_completed = false;
    st.last_outcome = "timeout";
    st.bus["timeouts"] = 4;
    const Json::Value s = parse(status_json(st, {5, 2}));
    EXPECT_EQ(s["state"].asString(), "online");
    EXPECT_EQ(s["link"]["state"].asString(), "down");
    EXPECT_EQ(s["link"]["last_outcome"].asString(), "timeout");
    EXPECT_EQ(s["bus"]["timeouts"].asInt(), 4);
    EXPECT_EQ(s["outbox"]["waiting"].asInt(), 5);
    EXPECT_EQ(s["outbox"]["dropped"].asInt(), 2);
    const Json::Value will = parse(offline_json({42, 3}, ""));
    EXPECT_EQ(will["state"].asString(), "offline");
    EXPECT_FALSE(will.isMember("time"));
    EXPECT_EQ(will["data_id"].asUInt(), 42u);
}

struct OutboxTest : ::testing::Test {
    testsupport::TempDir dir{"ktx6-outbox"};
    std::string path = dir.file("outbox.db");
    std::string error;

    static std::string payload(std::int64_t seq) { return "{\"seq\":" + std::to_string(seq) + "}"; }
    OutboxRow add(Outbox& box, std::uint32_t id, std::int64_t max = 100, std::int64_t in_flight = 0) {
        OutboxRow row;
        EXPECT_TRUE(box.add(id, payload, max, in_flight, row, error)) << error;
        return row;
    }
    std::vector<std::int64_t> seqs(Outbox& box, std::uint32_t id) {
        std::vector<OutboxRow> rows;
        EXPECT_TRUE(box.next(id, 0, 1000, rows, error)) << error;
        std::vector<std::int64_t> out;
        for (const auto& r : rows) {
            EXPECT_EQ(r.payload, payload(r.seq));
            out.push_back(r.seq);
        }
        return out;
    }
};

TEST_F(OutboxTest, SequencePerDeviceKeepsCountingAcrossReopen) {
    {
        Outbox box;
        ASSERT_TRUE(box.open(path, error)) << error;
        EXPECT_EQ(add(box, 1).seq, 1);
        EXPECT_EQ(add(box, 2).seq, 1);
        const OutboxRow second = add(box, 1);
        EXPECT_EQ(second.seq, 2);
        ASSERT_TRUE(box.remove(second.id, error));
    }
    Outbox box;
    ASSERT_TRUE(box.open(path, error)) << error;
    std::int64_t last = 0;
    ASSERT_TRUE(box.last_seq(1, last, error));
    EXPECT_EQ(last, 2);
    EXPECT_EQ(add(box, 1).seq, 3);  // confirmed events still count
    EXPECT_EQ(seqs(box, 1), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(seqs(box, 2), (std::vector<std::int64_t>{1}));
    OutboxCounts c;
    ASSERT_TRUE(box.counts(1, c, error));
    EXPECT_EQ(c.waiting, 2);
    EXPECT_EQ(c.dropped, 0);
}

TEST_F(OutboxTest, BoundDropsTheOldestWaitingAndCountsThem) {
    Outbox box;
    ASSERT_TRUE(box.open(path, error)) << error;
    for (int i = 0; i < 5; ++i) add(box, 1, 3);
    EXPECT_EQ(seqs(box, 1), (std::vector<std::int64_t>{3, 4, 5}));
    // Rows handed to the connection (ids up to that of seq 3) are not dropped.
    std::vector<OutboxRow> rows;
    ASSERT_TRUE(box.next(1, 0, 1, rows, error));
    ASSERT_EQ(rows.size(), 1u);
    add(box, 1, 3, rows[0].id);
    EXPECT_EQ(seqs(box, 1), (std::vector<std::int64_t>{3, 5, 6}));
    OutboxCounts c;
    ASSERT_TRUE(box.counts(1, c, error));
    EXPECT_EQ(c.waiting, 3);
    EXPECT_EQ(c.dropped, 3);
    // Another device's events are not touched by this one's bound.
    add(box, 2, 3);
    EXPECT_EQ(seqs(box, 2), (std::vector<std::int64_t>{1}));
}

TEST_F(OutboxTest, InTheHistoryDatabaseBesideItsTable) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE device_history (id INTEGER PRIMARY KEY, record BLOB);"
                               "INSERT INTO device_history (record) VALUES (x'01');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        Outbox box;
        ASSERT_TRUE(box.open(path, error)) << error;
        add(box, 1);
    }
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM device_history),"
                                     " (SELECT count(*) FROM mqtt_outbox)", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_int(st, 1), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Root writes any file, so a child gives up root before it opens one that
// is read-only, and reports by its exit status: 0 refused as it should be.
int open_as_nobody(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        Outbox box;
        std::string error;
        const bool opened = box.open(path, error);
        std::fprintf(stderr, "%s\n", error.c_str());
        _exit(!opened && error.find(path) != std::string::npos &&
                      error.find("cannot be written") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(OutboxTest, AFileThatFailsItsCheckOrCanOnlyBeReadIsRefusedUntouched) {
    {
        Outbox box;
        ASSERT_TRUE(box.open(path, error)) << error;
        for (int i = 0; i < 300; ++i) add(box, 1);
    }
    const std::string sound = testsupport::slurp(path);
    ASSERT_GT(sound.size(), 5u * 4096);

    // Read-only: SQLite would open it for reading alone and fail every event.
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);  // the log may be made beside it
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(open_as_nobody(path), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);

    // 500 bytes of a table page overwritten: refused, and not written to.
    std::string damaged = sound;
    for (std::size_t i = 3 * 4096; i < 3 * 4096 + 500; ++i) damaged[i] = '\x55';
    write_file(path, damaged);
    Outbox box;
    EXPECT_FALSE(box.open(path, error));
    EXPECT_NE(error.find("MQTT outbox " + path), std::string::npos) << error;
    EXPECT_NE(error.find("PRAGMA quick_check"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(testsupport::slurp(path), damaged) << "nothing may be written to it";
}

}  // namespace
