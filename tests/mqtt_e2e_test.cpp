// The runner's --mqtt against a real broker: mosquitto with a configuration
// of its own on a free loopback port, the simulator program on another, and
// a libmosquitto subscriber in the test. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <mosquitto.h>

#include "mqtt/outbox.h"
#include "sim/register_map.h"
#include "sim/readings.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::free_port;
using testsupport::Process;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// A loaded machine or an emulator; a wait longer than this has failed.
constexpr auto kWait = 30s;

// Tells whether something listens on the loopback port by making a connection and closing it at
// once. A socket that could not be made is -1, on which connect fails too, so that also reads as
// nobody listening.
bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

// Polls the condition every 20 ms until it holds or the limit has passed. The limit is looked at
// between calls only, so a condition that blocks can hold the test longer than that.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One more look after the deadline: a condition that came true during the last sleep still
    // counts, and even a limit of zero gets one try.
    return done();
}

// Looks in fixed folders rather than in PATH, because a user's PATH may leave out the sbin folders
// where a broker is often installed. The first hit wins; an empty string means the program was not
// found.
std::string find_program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
        const std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Text that is not JSON comes back as a null value, whose members read as null in turn. A polling
// condition therefore sees a broken payload as a field that is not there yet, and goes on waiting.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader r;
    if (!r.parse(text, v, false)) return Json::Value();
    return v;
}

// The temporary stream is closed at the end of its statement, so the text is in the file before
// the mode is set. By default only the owner may read it.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string user_name() {
    // getpwuid returns null for a user id without an entry, as in some containers; the
    // configuration still needs some name then.
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

// mosquitto with its own configuration; persistence keeps a subscriber's
// session and its queued QoS 1 messages across a stop and start.
class Broker {
public:
    // Writes the configuration once and starts the broker. The body must read extra_ and not
    // extra, which has been moved from by then. Options in extra_ come after the listener line, so
    // certificate settings apply to that listener.
    Broker(const TempDir& dir, std::string extra = "", bool tls = false)
        : dir_(dir), port_(free_port()), extra_(std::move(extra)), tls_(tls) {
        // Anonymous clients are let in unless the extra options settle it themselves. The test
        // with a password file passes its own allow_anonymous line, and a second one must not
        // contradict it.
        write_file(dir.file("mosquitto.conf"),
                   "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       (extra_.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") +
                       "persistence true\npersistence_location " + dir.path + "/\n" +
                       // Started as root it would change to its own user, who
                       // cannot write its database into our folder.
                       "user " + user_name() + "\n" + extra_ + "\n");
        start();
    }
    // Also used to start again after stop(): the same configuration file gives the same port and
    // the same stored sessions, so clients find the broker they knew.
    void start() {
        // The counter runs over all brokers of the test program, so a second start gets another
        // process name than the first.
        static int n = 0;
        proc_ = std::make_unique<Process>(find_program("mosquitto"),
                                          std::vector<std::string>{"-c", dir_.file("mosquitto.conf")},
                                          dir_, "broker" + std::to_string(++n));
        // Waits until the port answers, so that a client made right after this does not meet a
        // closed port. A failed ASSERT returns from start() alone; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return accepts(port_); })) << proc_->err();
    }
    // SIGTERM lets mosquitto save its sessions and queued messages before it exits, which the
    // restart tests depend on. Waiting for the exit also makes sure the port is given up before
    // start() wants it again.
    void stop() {
        proc_->signal(SIGTERM);
        EXPECT_EQ(proc_->wait(), 0) << proc_->err();
    }
    int port() const { return port_; }
    std::string url() const {
        return std::string(tls_ ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    // A reference, so the folder must outlive the broker. The fixture's folder does, since it goes
    // after the locals of the test body.
    const TempDir& dir_;
    int port_;
    std::string extra_;
    bool tls_;
    std::unique_ptr<Process> proc_;
};

// A message as the subscriber received it. The broker sets retained when it hands a stored message
// to a new subscription; one passed on live to an existing subscription arrives without it.
struct Message {
    std::string topic, payload;
    bool retained;
    int qos;
};

// A consumer as a site would run one: a persistent session, QoS 1, so that
// it misses nothing while it or the broker is away.
class Subscriber {
public:
    // Empty fields switch their part off: no ca means a plain connection, no user means an
    // anonymous one.
    struct Login {
        std::string ca, user, password;
    };
    // Returns once the broker has confirmed the subscription, so whatever is published afterwards
    // reaches this subscriber. The callbacks run on libmosquitto's own thread and find the object
    // through the pointer given to mosquitto_new, so the object must stay at its address.
    Subscriber(int port, const std::string& filter, const Login& login = {}) {
        static int n = 0;
        mosquitto_lib_init();
        // The false asks for a session that the broker keeps under this client id. The process id
        // and the counter keep ids apart: two clients with one id would throw each other off the
        // broker.
        mosq_ = mosquitto_new(("ktx6-test-sub-" + std::to_string(getpid()) + "-" + std::to_string(++n)).c_str(),
                              false, this);
        if (!login.ca.empty())
            mosquitto_tls_set(mosq_, login.ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (!login.user.empty())
            mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str());
        // Set before the network thread starts, because the connect callback reads it there
        // without the lock.
        filter_ = filter;
        // Subscribes at each successful connect, so also after the broker has been away. A result
        // other than 0 is a refused login, and then subscribed_ stays false and the constructor's
        // wait fails.
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* me = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(me->mu_);
            me->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* me = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(me->mu_);
            // The library frees the message when the callback returns, so topic and payload are
            // copied. The payload has no terminating zero; its length is the one that counts.
            me->got_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                      static_cast<std::size_t>(m->payloadlen)),
                                m->retain, m->qos});
        });
        // A steady delay of one second between attempts, so the subscriber is back soon after a
        // broker restart and well within kWait.
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        // Does not wait for the broker; the thread started next makes the connection. The TLS,
        // login and callback settings above have to be in place before that.
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        // The lock is taken anew for each look, so that the callback can get it in between to set
        // the flag.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mu_);
            return subscribed_;
        }));
    }
    // The order matters: the disconnect makes the network thread end, the stop without force waits
    // for that end, and only then may the client be freed. After the join no callback can touch
    // the mutex or the list while they are destroyed.
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // Takes an exact topic, not a filter with wildcards, and returns copies in the order of
    // arrival, so the caller can read them without the lock.
    std::vector<Message> on(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Message> out;
        for (const auto& m : got_)
            if (m.topic == topic) out.push_back(m);
        return out;
    }
    // The messages on `topic` once `done` holds for them.
    std::vector<Message> wait(const std::string& topic,
                              const std::function<bool(const std::vector<Message>&)>& done,
                              std::chrono::milliseconds limit = kWait) {
        std::vector<Message> seen;
        // Keeps the last copy that was looked at, also when the time runs out. A caller therefore
        // gets whatever came, perhaps too little or nothing, and has to check it. The condition
        // runs outside the lock, since on() has released it by then.
        eventually([&] { return done(seen = on(topic)); }, limit);
        return seen;
    }

private:
    mosquitto* mosq_ = nullptr;
    std::string filter_;
    // Guards subscribed_ and got_, which the network thread writes and the test reads.
    std::mutex mu_;
    bool subscribed_ = false;
    std::vector<Message> got_;
};

// The simulator program, with a control file: the test raises and clears
// alarms by writing it, while the simulator and the runner's link stay up.
class Sim {
public:
    // Port 0 lets the system choose a free port, which the simulator prints as its first line. No
    // control file is written here; control() makes the first one.
    Sim(const TempDir& dir, unsigned seed) : dir_(dir), control_(dir.file("sim-control")) {
        static int n = 0;
        proc_ = std::make_unique<Process>(
            KTX6_SIM_PATH,
            std::vector<std::string>{"--tcp", "127.0.0.1:0", "--static", "--seed", std::to_string(seed),
                                     "--control", control_},
            dir_, "sim" + std::to_string(++n));
        // Waits for the line end and not just for some output: the first digits of a port alone
        // would give a wrong address.
        EXPECT_TRUE(eventually([&] { return proc_->out().find('\n') != std::string::npos; }))
            << proc_->err();
        const std::string out = proc_->out();  // its first line: the port it bound
        address_ = "127.0.0.1:" + out.substr(0, out.find('\n'));
    }
    // Replaces the control file whole (a new file renamed over the old), so
    // the simulator never reads half of it; it applies at the next request.
    void control(const std::string& lines) {
        // The new file lies in the same folder, hence on the same file system, where rename
        // replaces the old one in a single step. The temporary stream on the next line is closed
        // before that, so the text is complete.
        const std::string tmp = control_ + ".new";
        std::ofstream(tmp) << lines << "\n";
        ASSERT_EQ(std::rename(tmp.c_str(), control_.c_str()), 0);
    }
    std::string address() const { return address_; }
    // Its notices say which changes of the control file it took.
    std::string err() const { return proc_->err(); }

private:
    const TempDir& dir_;
    std::string control_, address_;
    std::unique_ptr<Process> proc_;
};

bool have_broker() { return !find_program("mosquitto").empty(); }

// Starts the runner with settings fit for a test: rounds without end every 0.2 s and a short
// timeout. The test's own arguments come last and the later value of an option wins, which is how
// a test asks for --rounds 15.
std::unique_ptr<Process> runner(const TempDir& dir, const std::vector<std::string>& args) {
    static int n = 0;
    std::vector<std::string> all{"--rounds", "0", "--interval", "0.2", "--log", "/dev/null",
                                 "--timeout-ms", "300"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>(KTX6_HOST_PATH, all, dir, "host" + std::to_string(++n));
}

// The runner's first snapshot line: its first round is in, with no alarm
// active yet (on an emulator a runner takes its time to start).
bool first_round(Process& host) {
    return eventually([&] { return host.out().find('\n') != std::string::npos; });
}

struct Event {
    long long seq;
    std::string event, id;
};

// Gives one event per message in the same order, so positions and counts can be compared with the
// messages. A payload that is not JSON becomes an event with seq 0 and empty texts, which then
// fails the checks.
std::vector<Event> events_of(const std::vector<Message>& msgs) {
    std::vector<Event> out;
    for (const auto& m : msgs) {
        const Json::Value v = parse(m.payload);
        out.push_back({v["seq"].asInt64(), v["event"].asString(), v["id"].asString()});
    }
    return out;
}

// Side A alarm 5 is "406400201005"; B:1 is alarm 33.
constexpr const char* kA5 = "406400201005";
constexpr const char* kB1 = "406400201033";

class MqttE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a machine without the broker
        // reports skipped tests and not failed ones.
        if (!have_broker()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup.sh installs it)";
    }
    // Made anew for each test, so no outbox, control file or broker session passes from one test
    // to the next.
    TempDir dir{"ktx6-mqtt"};
};

// Follows one alarm and the snapshots from the simulator's registers to the subscriber. The
// subscriber is there before the runner starts, so its messages arrive live; what the broker has
// stored is checked with a second subscriber.
TEST_F(MqttE2E, SnapshotsEqualTheRegistersAndAlarmEventsArriveInOrder) {
    Broker broker(dir);
    Sim sim(dir, 7);
    Subscriber sub(broker.port(), "site/#");
    auto host = runner(dir, {"--tcp", sim.address(), "--data-id", "5", "--mqtt", broker.url(),
                             "--mqtt-topic", "site", "--mqtt-qos", "1", "--raw",
                             "--mqtt-outbox", dir.file("outbox.db")});

    const auto snaps = sub.wait("site/5/snapshot", [](auto& m) { return !m.empty(); });
    ASSERT_FALSE(snaps.empty()) << host->err();
    const Json::Value env = parse(snaps.back().payload);
    EXPECT_EQ(env["data_id"].asUInt(), 5u);
    EXPECT_EQ(env["unit"].asInt(), 1);
    EXPECT_GE(env["round"].asUInt(), 1u);
    EXPECT_EQ(env["time"].asString().size(), 24u) << env["time"].asString();
    // The simulator's registers for --static --seed 7.
    ktx6sim::RegisterMap map;
    // Fills a map in this process with the function and seed that the simulator uses, which gives
    // expected values that have not passed through the runner.
    ktx6sim::plausible_values(map, 7);
    const Json::Value& v = env["values"];
    // Two registers form a signed 32-bit number, high word first: 0x0000 and 0x08FC give 2300,
    // 0xFFFF and 0xFFFF give -1. The step through float matches a reading kept in single
    // precision, where 16777217 becomes 16777216; without it a large value could fail the exact
    // comparison.
    auto pair = [&](int reg) {
        return static_cast<double>(static_cast<float>(
            static_cast<std::int32_t>((std::uint32_t{map.get(reg)} << 16) | map.get(reg + 1))));
    };
    EXPECT_EQ(v["A面进线-A相电压"].asDouble(), pair(0x0100));
    EXPECT_EQ(v["B面进线-A相电压"].asDouble(), pair(0x0154));
    EXPECT_EQ(v["柜内温度"].asDouble(), map.get(0x01A8));
    EXPECT_EQ(v["柜内湿度"].asDouble(), map.get(0x01A9));
    // The outgoing branches lie in consecutive registers while their names count from 1: branch 1
    // is at 0x6000 and branch 24 at 0x6017.
    for (int n = 1; n <= 24; ++n) {
        const std::string k = std::to_string(n);
        EXPECT_EQ(v["A面出线-电流" + k].asDouble(), map.get(0x6000 + n - 1)) << k;
        EXPECT_EQ(v["B面出线-第" + k + "路开关量电压"].asDouble(), map.get(0x2B00 + n - 1)) << k;
    }
    EXPECT_EQ(v["A面进线报警状态-B相欠压"].asString(), "正常");

    // A late subscriber gets the newest snapshot and status as retained messages.
    {
        // The plus sign matches one level, so this takes the snapshot, status and other topics
        // directly below data id 5.
        Subscriber late(broker.port(), "site/5/+");
        const auto r = late.wait("site/5/snapshot", [](auto& m) { return !m.empty(); });
        ASSERT_FALSE(r.empty());
        EXPECT_TRUE(r.front().retained);
        // The retained one first, then as the rounds go; one after a round has the link.
        const auto st = late.wait("site/5/status", [](auto& m) {
            return !m.empty() && parse(m.back().payload).isMember("link");
        });
        ASSERT_FALSE(st.empty());
        EXPECT_TRUE(st.front().retained);
        const Json::Value s = parse(st.back().payload);
        EXPECT_EQ(s["state"].asString(), "online");
        EXPECT_EQ(s["link"]["state"].asString(), "up");
        // Shows that the status counts real traffic with the simulator and is not just a greeting
        // sent at connect.
        EXPECT_GT(s["bus"]["replies"].asUInt64(), 0u);
    }

    sim.control("alarm A:5 on");
    // The alarm must have been seen before it is cleared. Clearing it sooner could put both
    // changes between two rounds, and the runner would read no change at all.
    sub.wait("site/5/alarm", [](auto& m) { return m.size() >= 1; });
    sim.control("alarm A:5 off");
    const auto alarms = sub.wait("site/5/alarm", [](auto& m) { return m.size() >= 2; });
    const auto ev = events_of(alarms);
    // Exactly two: an event sent twice would also satisfy the waits above, which ask for at least
    // that many.
    ASSERT_EQ(ev.size(), 2u) << host->err();
    EXPECT_EQ(ev[0].event, "raised");
    EXPECT_EQ(ev[0].id, kA5);
    EXPECT_EQ(ev[1].event, "cleared");
    EXPECT_EQ(ev[1].id, kA5);
    // A fresh outbox starts its sequence at 1, and clearing takes the next number rather than
    // repeating that of the raise.
    EXPECT_EQ(ev[0].seq, 1);
    EXPECT_EQ(ev[1].seq, 2);
    for (const auto& m : alarms) {
        // An alarm event must not be retained, or a late subscriber would take an old event for a
        // new one.
        EXPECT_FALSE(m.retained);
        EXPECT_EQ(m.qos, 1);
        EXPECT_EQ(parse(m.payload)["name"].asString(), "A面进线报警状态-B相欠压");
    }

    // A clean stop says "offline" itself, with the time.
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0) << host->err();
    const auto st = sub.wait("site/5/status", [](auto& m) {
        return !m.empty() && parse(m.back().payload)["state"] == "offline";
    });
    ASSERT_FALSE(st.empty());
    EXPECT_TRUE(parse(st.back().payload).isMember("time"));
}

// By default the snapshot carries engineering values under the signals' ids,
// the retained meta topic says what each is, and an alarm event its kind.
TEST_F(MqttE2E, SnapshotsCarryEngineeringValuesAndTheMetaTopicDescribesThem) {
    // The same setup as with --raw but without that option, so the differences in names and values
    // come from the default format alone.
    Broker broker(dir);
    Sim sim(dir, 7);
    Subscriber sub(broker.port(), "site/#");
    auto host = runner(dir, {"--tcp", sim.address(), "--data-id", "5", "--mqtt", broker.url(),
                             "--mqtt-topic", "site", "--mqtt-outbox", dir.file("outbox.db")});
    const auto snaps = sub.wait("site/5/snapshot", [](auto& m) { return !m.empty(); });
    ASSERT_FALSE(snaps.empty()) << host->err();
    ktx6sim::RegisterMap map;
    ktx6sim::plausible_values(map, 7);
    // No step through float here: the expected value is the whole number scaled in double
    // precision. With a tenth of a volt per step 2300 stands for 230.0 V; the frequency has two
    // decimals, so 5000 is 50.00 Hz.
    const auto pair = [&](int reg) {
        return static_cast<std::int32_t>((std::uint32_t{map.get(reg)} << 16) | map.get(reg + 1));
    };
    const Json::Value v = parse(snaps.back().payload)["values"];
    EXPECT_DOUBLE_EQ(v["feed_a.phase_a.voltage"].asDouble(), pair(0x0100) / 10.0);
    EXPECT_DOUBLE_EQ(v["feed_a.frequency"].asDouble(), pair(0x010C) / 100.0);
    EXPECT_FALSE(v["feed_a.alarm.phase_b.undervoltage"].asBool());
    // The raw names must be gone, not sent beside the ids.
    EXPECT_FALSE(v.isMember("A面进线-A相电压"));

    // Subscribes after the meta message went out, so getting it at all shows that the broker
    // stored it.
    Subscriber late(broker.port(), "site/5/meta");
    const auto meta = late.wait("site/5/meta", [](auto& m) { return !m.empty(); });
    ASSERT_FALSE(meta.empty());
    EXPECT_TRUE(meta.front().retained);
    const Json::Value m = parse(meta.front().payload);
    EXPECT_EQ(m["data_id"].asUInt(), 5u);
    // The count is checked exactly, so a signal added to or taken from the runner's table means
    // changing this number too.
    ASSERT_EQ(m["signals"].size(), 846u);
    // The loop checks a signal only where its id matches. Without this flag a missing signal would
    // let the test pass with nothing compared.
    bool found = false;
    for (const auto& s : m["signals"])
        if (s["id"] == "feed_a.phase_a.voltage") {
            found = true;
            EXPECT_EQ(s["name"].asString(), "A面进线-A相电压");
            EXPECT_EQ(s["unit"].asString(), "V");
            EXPECT_DOUBLE_EQ(s["resolution"].asDouble(), 0.1);
            EXPECT_EQ(s["label"].asString(), "Feed A, phase A voltage");
        }
    EXPECT_TRUE(found);

    sim.control("alarm A:5 on");
    const auto alarms = sub.wait("site/5/alarm", [](auto& ms) { return !ms.empty(); });
    ASSERT_FALSE(alarms.empty()) << host->err();
    const Json::Value e = parse(alarms.front().payload);
    // Side and phase are separate fields: this alarm is on side A and concerns phase B, so mixing
    // them up would show.
    EXPECT_EQ(e["kind"].asString(), "undervoltage");
    EXPECT_EQ(e["phase"].asString(), "B");
    EXPECT_EQ(e["side"].asString(), "A");
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0) << host->err();
}

// A killed process cannot send its goodbye. The system closes its connection, and the broker then
// publishes the will that the runner left when it connected.
TEST_F(MqttE2E, OfflineArrivesAsTheWillAfterKill9) {
    Broker broker(dir);
    Sim sim(dir, 3);
    Subscriber sub(broker.port(), "ktx6/#");
    auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-outbox",
                             dir.file("outbox.db")});
    // The snapshot proves that the runner has connected, and so that the broker holds its will.
    // Killed earlier, it might leave no will to publish.
    ASSERT_FALSE(sub.wait("ktx6/1/snapshot", [](auto& m) { return !m.empty(); }).empty())
        << host->err();
    host->signal(SIGKILL);
    host->wait();
    const auto st = sub.wait("ktx6/1/status", [](auto& m) {
        return !m.empty() && parse(m.back().payload)["state"] == "offline";
    });
    ASSERT_FALSE(st.empty());
    const Json::Value will = parse(st.back().payload);
    EXPECT_EQ(will["state"].asString(), "offline");
    EXPECT_FALSE(will.isMember("time"));  // the will says nothing about when
    // It stays as the retained status.
    Subscriber late(broker.port(), "ktx6/1/status");
    // Asks the broker afresh, because the first subscriber got the will live and cannot tell
    // whether it was stored.
    const auto r = late.wait("ktx6/1/status", [](auto& m) { return !m.empty(); });
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r.front().retained);
    EXPECT_EQ(parse(r.front().payload)["state"].asString(), "offline");
}

// The outbox file as the runner left it: events not yet confirmed.
long long waiting(const std::string& path) {
    // Returns -1 when the file cannot be opened or counted. That is not 0, so a wait for an empty
    // outbox does not take a missing or busy file for one and simply tries again.
    ktx6mqtt::Outbox box;
    std::string error;
    ktx6mqtt::OutboxCounts c;
    if (!box.open(path, error) || !box.counts(1, c, error)) return -1;
    return c.waiting;
}

// The events waiting in the outbox, oldest first, as "raised406400201005".
// Read-only: the runner's writes never wait for the test's look.
std::vector<std::string> waiting_events(const std::string& path) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    // A file that does not exist yet, or has no table yet, gives an empty list. The callers poll,
    // so they just look again.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT payload FROM mqtt_outbox WHERE data_id = 1 ORDER BY id", -1,
                           &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const Json::Value v =
                parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            out.push_back(v["event"].asString() + v["id"].asString());
        }
    }
    // The statement has to go first, because sqlite3_close refuses while one is open. Both calls
    // accept null, and a handle left by a failed open needs closing as well.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// True once `event` (as waiting_events() words it) waits in the outbox: the
// simulator has served the change and the runner has taken its event.
bool waits(const std::string& outbox, const std::string& event) {
    // Finds the event at any position, since older ones may wait in front of it.
    return eventually([&] {
        const auto ev = waiting_events(outbox);
        return std::find(ev.begin(), ev.end(), event) != ev.end();
    });
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += " " + i;
    return out;
}

// The sequence number must be first plus the position: with first = 1 the third event has seq 3. A
// lost, doubled or swapped event breaks this at its place, and the trace says which one.
void expect_in_order_without_gaps(const std::vector<Event>& ev, long long first) {
    for (std::size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(ev[i].seq, first + static_cast<long long>(i));
    }
}

// Four changes with the broker gone for three of them. The subscriber's session is persistent, so
// the result does not depend on whether the runner or the subscriber gets back to the broker
// first.
TEST_F(MqttE2E, BrokerAwayForFiveSecondsThenEveryEventInOrder) {
    Broker broker(dir);
    Sim sim(dir, 4);
    const std::string outbox = dir.file("outbox.db");
    auto sub = std::make_unique<Subscriber>(broker.port(), "ktx6/1/alarm");
    auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-outbox", outbox});
    ASSERT_TRUE(first_round(*host)) << host->err();
    // Since waiting() gives -1 for a file it cannot open, this also shows that the runner has made
    // its outbox.
    ASSERT_TRUE(eventually([&] { return waiting(outbox) == 0; }));
    sim.control("alarm A:5 on");
    ASSERT_EQ(sub->wait("ktx6/1/alarm", [](auto& m) { return m.size() >= 1; }).size(), 1u)
        << host->err();
    // Its PUBACK in too: an event still waiting would go out again later.
    ASSERT_TRUE(eventually([&] { return waiting(outbox) == 0; }));

    broker.stop();
    const auto away = Clock::now();
    // cleared A:5, raised B:1, cleared B:1, while no broker is there. Each
    // change waits until its event is in: the control file's lines are
    // commands, and one replaced before the simulator read it never happens.
    sim.control("alarm A:5 off");
    ASSERT_TRUE(waits(outbox, std::string("cleared") + kA5)) << host->err() << sim.err();
    sim.control("alarm B:1 on");
    ASSERT_TRUE(waits(outbox, std::string("raised") + kB1)) << host->err() << sim.err();
    sim.control("alarm B:1 off");
    ASSERT_TRUE(waits(outbox, std::string("cleared") + kB1)) << host->err() << sim.err();
    // Sleeps until a point in time, so the waits above count towards the five seconds. If they
    // took longer, it returns at once.
    std::this_thread::sleep_until(away + 5s);
    broker.start();

    const auto alarms = sub->wait("ktx6/1/alarm", [](auto& m) { return m.size() >= 4; });
    const auto ev = events_of(alarms);
    ASSERT_EQ(ev.size(), 4u) << host->err();
    expect_in_order_without_gaps(ev, 1);
    EXPECT_EQ(ev[1].event + ev[1].id, std::string("cleared") + kA5);
    EXPECT_EQ(ev[2].event + ev[2].id, std::string("raised") + kB1);
    EXPECT_EQ(ev[3].event + ev[3].id, std::string("cleared") + kB1);
    // The messages arriving is not enough: the broker's confirmations must also have emptied the
    // outbox.
    EXPECT_TRUE(eventually([&] { return waiting(outbox) == 0; }));
    EXPECT_NE(host->err().find("no connection to"), std::string::npos) << host->err();
    EXPECT_NE(host->err().find("connected again"), std::string::npos) << host->err();
}

// The five events expected are A:5 raised and cleared, B:1 raised, B:1 raised again by the second
// runner, and B:1 cleared. Their numbers run from 1 to 5 across both runners, so the sequence has
// to come from the file and not from memory.
TEST_F(MqttE2E, OutboxOnDiskSurvivesKill9AndTheSequenceGoesOn) {
    Broker broker(dir);
    Sim sim(dir, 5);
    const std::string outbox = dir.file("outbox.db");
    Subscriber sub(broker.port(), "ktx6/1/alarm");
    const std::vector<std::string> args{"--tcp", sim.address(), "--mqtt", broker.url(),
                                        "--mqtt-outbox", outbox};
    auto host = runner(dir, args);
    ASSERT_TRUE(first_round(*host)) << host->err();
    sim.control("alarm A:5 on");
    ASSERT_EQ(sub.wait("ktx6/1/alarm", [](auto& m) { return m.size() >= 1; }).size(), 1u)
        << host->err();
    // The first event has to be confirmed before the broker goes. Left in the outbox, it would be
    // sent a second time and upset the count of five.
    ASSERT_TRUE(eventually([&] { return waiting(outbox) == 0; }));

    broker.stop();
    sim.control("alarm A:5 off");
    ASSERT_TRUE(waits(outbox, std::string("cleared") + kA5)) << host->err() << sim.err();
    sim.control("alarm B:1 on");
    ASSERT_TRUE(waits(outbox, std::string("raised") + kB1)) << host->err() << sim.err();
    // No chance to write anything on the way out, so what is found next had already been committed
    // to the file.
    host->signal(SIGKILL);
    host->wait();
    const auto left = waiting_events(outbox);
    ASSERT_EQ(left, (std::vector<std::string>{std::string("cleared") + kA5,
                                              std::string("raised") + kB1}))
        << joined(left);

    // A new runner takes the outbox over; the broker comes back meanwhile.
    host = runner(dir, args);
    broker.start();
    // The new runner knows no earlier state: its first round reports B:1 raised.
    sub.wait("ktx6/1/alarm", [](auto& m) { return m.size() >= 4; });
    // Sent only after the fourth event, when the second runner is known to have seen B:1 active.
    // Otherwise its first round could find the alarm gone and report neither change.
    sim.control("alarm B:1 off");
    const auto ev = events_of(sub.wait("ktx6/1/alarm", [](auto& m) { return m.size() >= 5; }));
    std::string seen;
    for (const auto& e : ev) seen += " " + std::to_string(e.seq) + e.event + e.id;
    ASSERT_EQ(ev.size(), 5u) << host->err() << seen;
    expect_in_order_without_gaps(ev, 1);
    EXPECT_EQ(ev[1].event + ev[1].id, std::string("cleared") + kA5);
    EXPECT_EQ(ev[2].event + ev[2].id, std::string("raised") + kB1);
    EXPECT_EQ(ev[3].event + ev[3].id, std::string("raised") + kB1);
    EXPECT_EQ(ev[4].event + ev[4].id, std::string("cleared") + kB1);
}

TEST_F(MqttE2E, OutboxBoundDropsTheOldestAndStatusCountsThem) {
    // The subscriber's session is on the broker before it goes away.
    Broker broker(dir);
    Subscriber sub(broker.port(), "ktx6/1/#");
    // A proper stop saves the subscriber's session, so the broker knows the subscription again
    // when it returns and queues for it if need be.
    broker.stop();
    Sim sim(dir, 9);
    const std::string outbox = dir.file("outbox.db");
    auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-outbox", outbox,
                             "--mqtt-outbox-max", "2"});
    ASSERT_TRUE(first_round(*host)) << host->err();
    // Opens the outbox afresh for each look. The -1 in both fields stays when it cannot be opened,
    // and matches none of the numbers waited for.
    auto counts = [&] {
        ktx6mqtt::Outbox box;
        std::string error;
        ktx6mqtt::OutboxCounts c{-1, -1};
        if (box.open(outbox, error)) box.counts(1, c, error);
        return c;
    };
    sim.control("alarm A:5 on");
    ASSERT_TRUE(eventually([&] { return counts().waiting == 1; })) << host->err();
    sim.control("alarm A:5 off");
    ASSERT_TRUE(eventually([&] { return counts().waiting == 2; })) << host->err();
    sim.control("alarm B:1 on");
    // The bound is 2, so the third event pushes out the first: one dropped, two still waiting.
    // Each step waits for its count, because the simulator must read a command before the next one
    // replaces it.
    ASSERT_TRUE(eventually([&] { return counts().dropped == 1; })) << host->err();
    EXPECT_EQ(counts().waiting, 2);

    broker.start();
    // The oldest (seq 1) went at the bound: the rest in order, the gap counted.
    const auto ev = events_of(sub.wait("ktx6/1/alarm", [](auto& m) { return m.size() >= 2; }));
    ASSERT_EQ(ev.size(), 2u) << host->err();
    EXPECT_EQ(ev[0].seq, 2);
    EXPECT_EQ(ev[0].event + ev[0].id, std::string("cleared") + kA5);
    EXPECT_EQ(ev[1].seq, 3);
    EXPECT_EQ(ev[1].event + ev[1].id, std::string("raised") + kB1);
    // Looks at the newest status only. Earlier ones may report events still waiting, so the wait
    // goes on until one is sent after the outbox has emptied.
    const auto st = sub.wait("ktx6/1/status", [](auto& m) {
        return !m.empty() && parse(m.back().payload)["outbox"]["dropped"] == 1 &&
               parse(m.back().payload)["outbox"]["waiting"] == 0;
    });
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(parse(st.back().payload)["outbox"]["dropped"].asInt(), 1) << st.back().payload;
    EXPECT_EQ(parse(st.back().payload)["outbox"]["waiting"].asInt(), 0) << st.back().payload;
}

// A CA, a broker certificate it signed for 127.0.0.1, and a second CA that
// signed nothing here.
struct Certificates {
    std::string ca, cert, key, wrong_ca;
    // Makes the files with the openssl program in one shell script. With set -e a failing step
    // ends it with an error, and the log that all steps write to is then shown.
    explicit Certificates(const TempDir& dir)
        : ca(dir.file("ca.pem")), cert(dir.file("broker.pem")), key(dir.file("broker.key")),
          wrong_ca(dir.file("wrong-ca.pem")) {
        const std::string d = "'" + dir.path + "'/";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The script is handed over inside double quotes, so it may hold single quotes but no
        // double quotes, dollar signs or backquotes; this goes for the folder's path too. The
        // address goes into subjectAltName, where clients look for it. The keys have no
        // passphrase, which the broker could not be asked for.
        const std::string script =
            "set -e; cd " + d + "; exec 2>openssl.log >&2;"
            " openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=ktx6-test-ca;"
            " openssl req" + ec + " -keyout broker.key -out broker.csr -subj /CN=127.0.0.1;"
            " printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext;"
            " openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out broker.pem -days 2 -extfile san.ext;"
            " openssl req -x509" + ec + " -keyout wrong-ca.key -out wrong-ca.pem -days 2"
            " -subj /CN=ktx6-test-other-ca";
        EXPECT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0)
            << testsupport::slurp(dir.file("openssl.log"));
    }
    std::string broker_config() const {
        return "cafile " + ca + "\ncertfile " + cert + "\nkeyfile " + key + "\n";
    }
};

// Three runners take turns: one with a CA that did not sign the certificate, one with the right
// CA, and one that skips the check. The subscriber uses the right CA throughout, so it would see
// anything the first runner managed to publish.
TEST_F(MqttE2E, TlsWithTheRightCaAndRefusedWithAWrongOne) {
    Certificates certs(dir);
    Broker broker(dir, certs.broker_config(), true);
    Sim sim(dir, 6);
    Subscriber sub(broker.port(), "ktx6/#", {certs.ca, "", ""});

    {
        auto wrong = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-ca",
                                  certs.wrong_ca, "--mqtt-outbox", dir.file("outbox.db")});
        // A slow handshake may first be said as a broker that has not answered yet.
        ASSERT_TRUE(eventually([&] {
            return wrong->err().find("certificate verify failed") != std::string::npos;
        })) << wrong->err();
        EXPECT_NE(wrong->err().find("no connection to"), std::string::npos) << wrong->err();
        // A failed handshake must stop everything, including the status that is sent at connect.
        EXPECT_TRUE(sub.on("ktx6/1/status").empty());
        EXPECT_TRUE(sub.on("ktx6/1/snapshot").empty());
        wrong->signal(SIGTERM);
        // The first runner has to be gone before the next one opens the same outbox. Never having
        // had a connection does not make its exit a failure.
        EXPECT_EQ(wrong->wait(), 0);
    }
    auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-ca", certs.ca,
                             "--mqtt-outbox", dir.file("outbox.db")});
    const auto snaps = sub.wait("ktx6/1/snapshot", [](auto& m) { return !m.empty(); });
    ASSERT_FALSE(snaps.empty()) << host->err();
    EXPECT_TRUE(parse(snaps.front().payload)["values"].isObject());
    EXPECT_EQ(host->err().find("warning"), std::string::npos) << host->err();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);

    // Only --mqtt-insecure skips the check, and it says so.
    auto insecure = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-insecure",
                                 "--mqtt-outbox", dir.file("outbox.db"), "--data-id", "2"});
    ASSERT_FALSE(sub.wait("ktx6/2/snapshot", [](auto& m) { return !m.empty(); }).empty())
        << insecure->err();
    EXPECT_NE(insecure->err().find("warning: --mqtt-insecure"), std::string::npos) << insecure->err();
}

TEST_F(MqttE2E, UserAndPasswordFromAFileNeverShown) {
    const std::string secret = "s3cret-Pa55";
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b '" + dir.file("broker.passwd") + "' ktx6 '" +
                           secret + "' >/dev/null 2>&1").c_str()),
              0);
    // Naming allow_anonymous here keeps Broker from adding its own line that lets everybody in.
    Broker broker(dir, "allow_anonymous false\npassword_file " + dir.file("broker.passwd"));
    Sim sim(dir, 8);
    Subscriber sub(broker.port(), "ktx6/#", {"", "ktx6", secret});
    // The file ends in a newline, as an editor would leave it. The login works only if the runner
    // does not take that newline as part of the password.
    write_file(dir.file("right.txt"), secret + "\n");
    // The wrong password contains the right one, so the search further down finds it as well if
    // the runner prints what it read.
    write_file(dir.file("wrong.txt"), "not-" + secret + "\n");

    auto wrong = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-user", "ktx6",
                              "--mqtt-password-file", dir.file("wrong.txt"), "--mqtt-outbox",
                              dir.file("outbox.db")});
    ASSERT_TRUE(eventually([&] { return wrong->err().find("no connection to") != std::string::npos; }))
        << wrong->err();
    // Cut short so that it matches both spellings, authorised and authorized.
    EXPECT_NE(wrong->err().find("not authori"), std::string::npos) << wrong->err();
    wrong->signal(SIGTERM);
    EXPECT_EQ(wrong->wait(), 0);
    EXPECT_EQ(wrong->err().find(secret), std::string::npos);

    auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-user", "ktx6",
                             "--mqtt-password-file", dir.file("right.txt"), "--mqtt-outbox",
                             dir.file("outbox.db")});
    ASSERT_FALSE(sub.wait("ktx6/1/snapshot", [](auto& m) { return !m.empty(); }).empty())
        << host->err();
    EXPECT_EQ(host->err().find(secret), std::string::npos);
    // Nor is it among the runner's arguments, for every user of the machine to read.
    const std::string cmdline = testsupport::slurp("/proc/" + std::to_string(host->pid()) + "/cmdline");
    // An empty text would contain no password either, so this makes sure that the arguments were
    // really read.
    EXPECT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
}

// Goes on one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// An environment variable for the programs started while it lives (they
// take this process's environment).
struct ScopedEnv {
    std::string name;
    ScopedEnv(const char* n, const std::string& value) : name(n) { setenv(n, value.c_str(), 1); }
    // Removes the variable; a value it had before is not brought back.
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

// The runner gets no CA option and has to find the test CA through OpenSSL's default store, at the
// first connection and again after the restart.
TEST_F(MqttE2E, TlsWithTheSystemStoreConnectsAgainAfterTheBrokerRestarts) {
    Certificates certs(dir);
    Broker broker(dir, certs.broker_config(), true);
    Sim sim(dir, 6);
    const std::string outbox = dir.file("outbox.db");
    Subscriber sub(broker.port(), "ktx6/1/alarm", {certs.ca, "", ""});
    // Declared outside the block so that the runner lives on when the variable is removed. It
    // keeps the copy of the environment that it was started with.
    std::unique_ptr<Process> host;
    {
        // The test CA where OpenSSL's default store looks; no --mqtt-ca.
        ScopedEnv store("SSL_CERT_FILE", certs.ca);
        host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-outbox", outbox});
    }
    ASSERT_TRUE(eventually([&] { return host->err().find("mqtt: connected to") != std::string::npos; }))
        << host->err();

    // The broker goes while the runner is connected, and the event is raised in the gap, so it can
    // arrive only over a second TLS connection.
    broker.stop();
    sim.control("alarm A:5 on");
    ASSERT_TRUE(eventually([&] { return waiting(outbox) >= 1; })) << host->err();
    broker.start();
    const auto ev = events_of(sub.wait("ktx6/1/alarm", [](auto& m) { return !m.empty(); }));
    ASSERT_EQ(ev.size(), 1u) << host->err();
    EXPECT_EQ(ev[0].event + ev[0].id, std::string("raised") + kA5);
    EXPECT_TRUE(eventually([&] { return waiting(outbox) == 0; }));
    EXPECT_EQ(host->err().find("SSL_CTX_WITH_DEFAULTS"), std::string::npos) << host->err();
}

// Another process's write transaction on the file, held until release().
class WriteLock {
public:
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write. If either step fails, the handle is given up and held() says false.
    explicit WriteLock(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            release();
    }
    ~WriteLock() { release(); }
    bool held() const { return db_ != nullptr; }
    // May be called twice, first by the test and then by the destructor: the handle is null the
    // second time, and closing null does nothing. The rollback leaves the file as it was.
    void release() {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

// Counts the rows of every data id, and gives -1 when the file cannot be read, so that an
// unreadable file is not taken for an empty table.
long long rows_in(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM mqtt_outbox", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

std::size_t event_lines(const std::string& path) {
    return count_of(testsupport::slurp(path), "\"event\":");
}

// First the lock ends while the runner is still going and the event gets through; then it lasts
// beyond the run and the events are reported lost. Both parts use one outbox and one simulator, so
// the second starts with A:5 still active.
TEST_F(MqttE2E, AnOutboxLockedByAnotherProcessKeepsEventsInMemoryAndNamesTheLost) {
    Broker broker(dir);
    Sim sim(dir, 4);
    const std::string outbox = dir.file("outbox.db");
    Subscriber sub(broker.port(), "ktx6/1/alarm");
    const std::string locked = "database is locked; alarm events wait in memory";
    {
        // Locked for a while during the run: the event waits, then goes out.
        auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-outbox", outbox});
        // The first round has to be in before the lock is taken, so that the runner starts with a
        // free outbox and with no alarm active.
        ASSERT_TRUE(first_round(*host)) << host->err();
        WriteLock lock(outbox);
        ASSERT_TRUE(lock.held());
        sim.control("alarm A:5 on");
        ASSERT_TRUE(eventually([&] { return host->err().find(locked) != std::string::npos; }))
            << host->err();
        std::this_thread::sleep_for(3s);  // rounds go on, the outbox is tried again
        // The broker is there all the time. The event must still not go out, because it has to be
        // in the outbox before it may be sent.
        EXPECT_TRUE(sub.on("ktx6/1/alarm").empty());
        lock.release();
        const auto ev = events_of(sub.wait("ktx6/1/alarm", [](auto& m) { return !m.empty(); }));
        ASSERT_EQ(ev.size(), 1u) << host->err();
        EXPECT_EQ(ev[0].seq, 1);
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait(), 0) << host->err();
        // The outbox was tried several times during those seconds, but the message may come once
        // only.
        EXPECT_EQ(count_of(host->err(), locked), 1u) << host->err();
        EXPECT_NE(host->err().find("takes events again"), std::string::npos) << host->err();
    }
    // Locked past the end of the run: both events are named lost, and the run fails.
    WriteLock lock(outbox);
    // Taken before the second runner starts, so that none of its events can get in.
    ASSERT_TRUE(lock.held());
    const std::string alarms = dir.file("alarms.jsonl");
    // Fifteen rounds at 0.2 s give the run an end of its own after some three seconds. The alarms
    // file shows the test which events the runner has noticed, as neither the outbox nor the
    // broker will.
    auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", broker.url(), "--mqtt-outbox", outbox,
                             "--alarms", alarms, "--rounds", "15"});
    ASSERT_TRUE(eventually([&] { return event_lines(alarms) == 1; })) << host->err();  // raised at start
    sim.control("alarm A:5 off");
    ASSERT_TRUE(eventually([&] { return event_lines(alarms) == 2; })) << host->err();
    // Lost events have an exit code of their own, apart from the 0 of a clean stop and the 1 of a
    // refused start.
    EXPECT_EQ(host->wait(), 5) << host->err();
    EXPECT_NE(host->err().find("mqtt: 2 alarm events lost, never taken into the outbox (MQTT outbox " +
                               outbox + ": cannot take the event: database is locked)"),
              std::string::npos)
        << host->err();
    lock.release();
    EXPECT_EQ(rows_in(outbox), 0);
    // Gives a message that should not exist time to arrive before its absence is checked; the one
    // that did come is from the first part.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sub.on("ktx6/1/alarm").size(), 1u);
}

// The outbox as a run leaves it after `events` alarm events, none confirmed.
void outbox_with_events(const std::string& path, int events) {
    ktx6mqtt::Outbox box;
    std::string error;
    ASSERT_TRUE(box.open(path, error)) << error;
    // Each payload is 250 characters long with a letter that follows from its number, so 300
    // events come to some 75,000 bytes and fill many pages.
    for (int i = 0; i < events; ++i) {
        ktx6mqtt::OutboxRow row;
        ASSERT_TRUE(box.add(1, [](std::int64_t seq) { return std::string(250, 'a' + seq % 26); },
                            100000, 0, row, error))
            << error;
    }
}

TEST_F(MqttE2E, ADamagedOutboxIsRefusedAtStartAndDamageDuringTheRunToldOnceAndCounted) {
    Broker broker(dir);
    Sim sim(dir, 5);
    const std::string outbox = dir.file("outbox.db");
    outbox_with_events(outbox, 300);
    std::string bytes = testsupport::slurp(outbox);
    // Makes sure that the damaged stretch, bytes 12288 to 12787, lies well inside the file.
    // Otherwise the loop would write past the end of the string.
    ASSERT_GT(bytes.size(), 5u * 4096);
    // Overwrites the start of the fourth page, counted in pages of 4096 bytes. The file header at
    // the front stays whole, so the file still opens as a database and only the check finds the
    // damage.
    for (std::size_t i = 3 * 4096; i < 3 * 4096 + 500; ++i) bytes[i] = '\x55';
    { std::ofstream(outbox, std::ios::binary | std::ios::trunc) << bytes; }
    const std::vector<std::string> args{"--tcp", sim.address(), "--mqtt", broker.url(),
                                        "--mqtt-outbox", outbox, "--rounds", "10"};
    {
        auto host = runner(dir, args);
        EXPECT_EQ(host->wait(), 1) << host->err();
        const auto lines = testsupport::lines_of(host->err());
        ASSERT_EQ(lines.size(), 1u) << host->err();
        EXPECT_NE(lines[0].find("MQTT outbox " + outbox + ": fails its check (PRAGMA quick_check:"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(testsupport::slurp(outbox), bytes) << "nothing may be written to it";
    }

    // Damaged while the runner has it open: the table's root page points past the file.
    ASSERT_EQ(std::remove(outbox.c_str()), 0);
    auto host = runner(dir, args);
    ASSERT_TRUE(first_round(*host)) << host->err();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(outbox.c_str(), &db), SQLITE_OK);
        // The new schema version makes the runner's open connection read the schema again at its
        // next statement. Without it the runner would go on using the root page it remembers and
        // not notice the damage.
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET rootpage = 1000"
                                   " WHERE name = 'mqtt_outbox'; PRAGMA schema_version = 1000;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    sim.control("alarm A:5 on");
    EXPECT_EQ(host->wait(), 5) << host->err();
    const std::string err = host->err();
    EXPECT_EQ(count_of(err, "mqtt: MQTT outbox " + outbox + ": "), 2u) << err;  // a write, a read
    EXPECT_EQ(count_of(err, "; alarm events wait in memory"), 1u) << err;
    // The outbox fails in round after round, but the output must not grow with the rounds.
    EXPECT_LE(testsupport::lines_of(err).size(), 6u) << err;
    EXPECT_NE(err.find("mqtt: 1 alarm event lost, never taken into the outbox"), std::string::npos) << err;
}

TEST_F(MqttE2E, TwoRunnersWithOneClientIdBackOffAndSaySoOnce) {
    Broker broker(dir);
    Sim sim(dir, 3);
    Subscriber sub(broker.port(), "ktx6/1/status");
    // The same client id for both but separate outbox files, so the session on the broker is the
    // one thing they fight over.
    auto args = [&](const char* outbox) {
        return std::vector<std::string>{"--tcp", sim.address(), "--mqtt", broker.url(),
                                        "--mqtt-client-id", "cloned", "--mqtt-outbox", dir.file(outbox)};
    };
    auto one = runner(dir, args("one.db"));
    // The first runner must hold the session before the second starts, so that there is one to
    // take over.
    ASSERT_TRUE(eventually([&] { return one->err().find("connected to") != std::string::npos; }))
        << one->err();
    auto two = runner(dir, args("two.db"));
    std::this_thread::sleep_for(10s);
    one->signal(SIGTERM);
    two->signal(SIGTERM);
    EXPECT_EQ(one->wait(), 0);
    EXPECT_EQ(two->wait(), 0);
    const std::string said = "another client with the id cloned took the session on 127.0.0.1:" +
                             std::to_string(broker.port());
    EXPECT_EQ(count_of(one->err(), said), 1u) << one->err();
    EXPECT_EQ(count_of(two->err(), said), 1u) << two->err();
    // Each takeover leaves the will of the connection taken over: with the
    // backoff, a few in 10 s, not one every 200 ms.
    std::size_t wills = 0;
    // An offline status without a time is a will; the one from a clean stop at the end has a time
    // and is left out. A takeover every 200 ms would make 50 in 10 s, well above the limit of 20,
    // and at least one shows that the two did collide.
    for (const auto& m : sub.on("ktx6/1/status"))
        if (parse(m.payload)["state"] == "offline" && !parse(m.payload).isMember("time")) ++wills;
    EXPECT_LE(wills, 20u);
    EXPECT_GE(wills, 1u);
}

// Takes connections and never answers, as a stopped broker does.
class SilentListener {
public:
    // The system completes connections for a listening socket before anyone accepts them, so a
    // client believes itself connected although nothing here reads or answers. After a failure fd_
    // is -1 and ok() tells the test.
    SilentListener() : port_(free_port()) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SilentListener() {
        // The accepted connections stay open until here. Closed earlier, they would look to the
        // runner like a broker that hung up, not like a silent one.
        for (int c : taken_) close(c);
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // The connections accepted so far, taking those that wait.
    std::size_t taken() {
        // The poll has no waiting time, so this takes what is there and returns at once;
        // eventually() can call it again and again.
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) break;
            taken_.push_back(accept(fd_, nullptr, nullptr));
        }
        return taken_.size();
    }

private:
    int port_, fd_ = -1;
    std::vector<int> taken_;
};

// First a broker that accepts and stays silent, then files that cannot be used. The first may not
// stop the runner, the others must end it at once with one line that names the file.
TEST_F(MqttE2E, AStalledBrokerAndWrongFilesAreNamedAndTheirWaitsBounded) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    Sim sim(dir, 2);
    const std::string where = "127.0.0.1:" + std::to_string(silent.port());
    auto host = runner(dir, {"--tcp", sim.address(), "--mqtt", "mqtt://" + where, "--mqtt-outbox",
                             dir.file("outbox.db")});
    ASSERT_TRUE(eventually([&] { return host->err().find("no connection to") != std::string::npos; }))
        << host->err();
    EXPECT_NE(host->err().find("no connection to " + where +
                               " (the broker took the connection but has not answered it yet)"),
              std::string::npos)
        << host->err();
    // Given up after 10 s and tried again.
    EXPECT_TRUE(eventually([&] { return silent.taken() >= 2; }, 20s));
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
    // The wording has changed from "has not answered it yet" to the limit that ran out, because an
    // attempt has been given up by now.
    EXPECT_NE(host->err().find("leaving with no connection to " + where +
                               " (the broker took the connection but did not answer it within 10 s)"),
              std::string::npos)
        << host->err();
    EXPECT_EQ(host->err().find("Unknown error"), std::string::npos) << host->err();

    struct Case {
        std::vector<std::string> options;
        std::string says;
    } cases[] = {
        {{"--mqtt", "mqtts://" + where, "--mqtt-ca", "/nonexistent.pem"},
         "cannot read the MQTT CA file /nonexistent.pem: No such file or directory"},
        {{"--mqtt", "mqtt://" + where, "--mqtt-user", "u", "--mqtt-password-file", "/dev/zero"},
         "the MQTT password file /dev/zero is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto options = c.options;
        options.insert(options.end(), {"--tcp", sim.address(), "--mqtt-outbox", dir.file("outbox.db")});
        auto refused = runner(dir, options);
        // These options are refused at the start, so the process ends by itself although it was
        // told to run without end.
        EXPECT_EQ(refused->wait(), 1);
        const auto lines = testsupport::lines_of(refused->err());
        ASSERT_EQ(lines.size(), 1u) << refused->err();
        EXPECT_EQ(lines[0], "ktx6-host: " + c.says);
    }
}

}  // namespace

namespace {

// A site of two buses, the same unit id on each: every cabinet's snapshots
// and alarm events on the topics of its own data id, from one process.
TEST_F(MqttE2E, ASiteRunPublishesEachCabinetUnderItsDataId) {
    Broker broker(dir);
    // Each simulator reads the file sim-control in its folder. Two in one folder would share it,
    // and the alarm meant for the right bus would be raised on both.
    TempDir other{"ktx6-mqtt-right"};  // a control file of its own
    Sim left(dir, 3), right(other, 4);
    Subscriber sub(broker.port(), "site/#");
    const std::string file = dir.file("site.toml");
    // Both cabinets have unit 1, so only the data ids 11 and 21 keep their topics apart. The
    // stream is closed at the end of the statement, before the runner reads the file.
    std::ofstream(file) << "interval = 0.2\nmqtt = \"" << broker.url() << "\"\n"
                        << "[[bus]]\nname = \"left\"\ntcp = \"" << left.address() << "\"\ntimeout_ms = 300\n"
                        << "[[bus.unit]]\nunit = 1\ndata_id = 11\ncabinet = \"Row 1 / Rack 1\"\n"
                        << "[[bus]]\nname = \"right\"\ntcp = \"" << right.address() << "\"\ntimeout_ms = 300\n"
                        << "[[bus.unit]]\nunit = 1\ndata_id = 21\n";
    // Started without runner(), because interval and timeout come from the site file here and the
    // command line is to leave them alone.
    Process host(KTX6_HOST_PATH,
                 {"--config", file, "--rounds", "0", "--log", "/dev/null", "--mqtt-topic", "site",
                  "--mqtt-outbox", dir.file("outbox.db")},
                 dir, "site-host");
    for (const char* id : {"11", "21"}) {
        const std::string topic = std::string("site/") + id + "/snapshot";
        const auto snaps = sub.wait(topic, [](auto& m) { return !m.empty(); });
        ASSERT_FALSE(snaps.empty()) << topic << "\n" << host.err();
        EXPECT_EQ(parse(snaps.back().payload)["data_id"].asString(), id);
        EXPECT_EQ(parse(snaps.back().payload)["unit"].asInt(), 1);
    }
    right.control("alarm A:5 on");
    // Serves as the condition for the wait and again as the check of its result, so both mean the
    // same thing.
    auto has_a5 = [](const std::vector<Message>& m) {
        for (const Event& e : events_of(m))
            if (e.id == kA5 && e.event == "raised") return true;
        return false;
    };
    EXPECT_TRUE(has_a5(sub.wait("site/21/alarm", has_a5))) << host.err();
    // Looked at after the event has arrived for 21, which shows that the runner has already
    // handled the round with the alarm.
    EXPECT_FALSE(has_a5(sub.on("site/11/alarm"))) << "the other cabinet's alarm is not this one's";
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << "stopped after its round, as asked: " << host.err();
    const auto st = sub.wait("site/11/status", [](auto& m) {
        return !m.empty() && parse(m.back().payload)["state"] == "offline";
    });
    EXPECT_FALSE(st.empty()) << "each cabinet's own session ends with its offline status";
}

}  // namespace
