// ktx6-host's implementation of the framework's device base classes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "standin/events.h"
#include "standin/transport.h"
#include "modbus/frame.h"
#include "modbus/words.h"

namespace standin {

// What ktx6-host keeps for one device. The framework's classes carry no
// member of ours, so this lives beside the device, keyed by its address: the
// base constructor adds it, the base destructor removes it.
struct DeviceHost {
    std::atomic<HostEvents*> events{nullptr};
    std::mutex mutex;
    std::optional<ModbusRequest> pending;
};

namespace {
class DeviceTable {
public:
    void add(const QelVDevice* dev) {
        auto host = std::make_unique<DeviceHost>();
        std::unique_lock<std::shared_mutex> lock(mutex_);
        hosts_[dev] = std::move(host);
    }
    void remove(const QelVDevice* dev) {
        std::unique_ptr<DeviceHost> gone;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto it = hosts_.find(dev);
        if (it == hosts_.end()) return;
        // Before the entry goes: a thread that finds this count unchanged
        // may trust its cached host, since no device has gone since.
        generation_.fetch_add(1, std::memory_order_release);
        gone = std::move(it->second);
        hosts_.erase(it);
    }
    // Valid while the device lives: only its destructor removes the entry.
    // A round asks it for every framework call (a hundred alarm checks), on
    // the device's own thread, so each thread keeps the last device it
    // asked for; a device destroyed, and another made at its address, makes
    // the count move and the cache miss.
    DeviceHost& of(const QelVDevice& dev) {
        struct Last {
            const QelVDevice* dev = nullptr;
            DeviceHost* host = nullptr;
            std::uint64_t generation = 0;
        };
        // Initial-exec: the library is loaded with the program, and the
        // general model's lookup of the block (__tls_get_addr) cost as much
        // as the table did.
        static thread_local Last last __attribute__((tls_model("initial-exec")));
        const std::uint64_t generation = generation_.load(std::memory_order_acquire);
        if (last.dev == &dev && last.generation == generation) return *last.host;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        DeviceHost& host = *hosts_.at(&dev);
        last = {&dev, &host, generation_.load(std::memory_order_relaxed)};
        return host;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<const QelVDevice*, std::unique_ptr<DeviceHost>> hosts_;
    std::atomic<std::uint64_t> generation_{0};
};

// Never destroyed: a device with static storage may outlive any other static.
DeviceTable& devices() {
    static DeviceTable* table = new DeviceTable;
    return *table;
}

// Never destroyed either: a device used at exit still reaches it.
HostEvents& default_events() {
    static HostEvents* events = new HostEvents;
    return *events;
}

HostEvents& events_of(const QelVDevice& dev) {
    HostEvents* events = devices().of(dev).events.load(std::memory_order_acquire);
    return events ? *events : default_events();
}

void issue(QelVDevice& dev, ModbusRequest&& req) {
    events_of(dev).request(dev, req);
    DeviceHost& host = devices().of(dev);
    std::lock_guard<std::mutex> lock(host.mutex);
    host.pending = std::move(req);
}
}  // namespace

}  // namespace standin

using standin::Access;
using standin::ModbusRequest;

TTime get_ttime(const boost::posix_time::ptime& time) {
    TTime t{};
    if (time.is_special()) return t;
    const auto date = time.date();
    const auto tod = time.time_of_day();
    t.year = static_cast<std::uint16_t>(date.year());
    t.month = static_cast<std::uint8_t>(date.month().as_number());
    t.day = static_cast<std::uint8_t>(date.day());
    t.hour = static_cast<std::uint8_t>(tod.hours());
    t.minute = static_cast<std::uint8_t>(tod.minutes());
    t.second = static_cast<std::uint8_t>(tod.seconds());
    return t;
}

// --- QelVDevice -------------------------------------------------------------

QelVDevice::QelVDevice() { standin::devices().add(this); }
QelVDevice::~QelVDevice() { standin::devices().remove(this); }

int QelVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& written) {
    return standin::events_of(*this).device_io_control(*this, code, in, inLen, out, outLen,
                                                       written);
}

int QelVDevice::InitV(QelVDevice* parent, unsigned index, const Json::Value& settings) {
    (void)parent;
    data_id_ = index;
    return InitSetting(settings);
}

int QelVDevice::InitSetting(const Json::Value& settings) {
    return standin::events_of(*this).init_setting(*this, settings);
}

bool QelVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

int QelVDevice::SendSP(int id, const unsigned char* bytes, unsigned length, bool flag) {
    return standin::events_of(*this).send_sp(*this, id, bytes, length, flag);
}

int QelVDevice::SendDelayData(int) { return 0; }
int QelVDevice::SendDoData(int, char) { return 0; }
int QelVDevice::ReadDi(int) { return 0; }
double QelVDevice::ReadAi(int) { return 0.0; }
double QelVDevice::Get_SP_Value(unsigned index, const std::string& name) {
    return Get_Value(index, name);
}

int QelVDevice::SaveDeviceHistory(const unsigned char* bytes, unsigned length) {
    return standin::events_of(*this).save_history(*this, bytes, length);
}

bool QelVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    return standin::events_of(*this).batch_check(*this, rules);
}

bool QelVDevice::CheckThresholdBool(int kind, const std::string& id, const std::string& id2,
                                    const std::string& name, const std::string& name2, bool state,
                                    unsigned short seq) {
    return standin::events_of(*this).check_bool(*this, kind, id, id2, name, name2, state, seq);
}

// --- QelSPDevice ------------------------------------------------------------

QelSPDevice::QelSPDevice() = default;
QelSPDevice::~QelSPDevice() = default;

int QelSPDevice::Reset() { return standin::events_of(*this).reset(*this); }

int QelSPDevice::Init(std::weak_ptr<QelController> controller, unsigned data_id,
                      const Json::Value& settings) {
    (void)controller;
    data_id_ = data_id;
    return InitSetting(settings);
}

int QelSPDevice::RefreshStatus() {
    return standin::events_of(*this).refresh_status(*this);
}

bool QelSPDevice::IsProcessing() { return standin::has_request(*this); }
bool QelSPDevice::IsStalled() { return false; }
int QelSPDevice::SendData(const unsigned char*, unsigned length) {
    return static_cast<int>(length);
}
int QelSPDevice::SendParityData(const unsigned char*, unsigned length, EnumParity) {
    return static_cast<int>(length);
}
int QelSPDevice::OpenPort() { return standin::events_of(*this).open_port(*this); }
int QelSPDevice::ClosePort() { return 1; }

// --- SPModbus ---------------------------------------------------------------

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& settings) { return QelVDevice::InitSetting(settings); }

using modbus::be16;

int SPModbus::process(unsigned char* frame, unsigned length) {
    // A reply PDU: function code, then its fields, registers big-endian.
    if (frame == nullptr || length < 1) return on_error();
    const unsigned char function = frame[0];
    switch (function) {
    case 0x03:
    case 0x04: {
        if (length < 2) return on_error();
        const unsigned bytes = frame[1];
        if (bytes % 2 != 0 || bytes / 2 > kMaxReplyRegisters || length != 2 + bytes)
            return on_error();
        std::uint16_t words[kMaxReplyRegisters];
        for (unsigned i = 0; i < bytes / 2; ++i) words[i] = be16(frame + 2 + 2 * i);
        reply_regs_.fill(0);
        std::copy(words, words + bytes / 2, reply_regs_.begin());
        return process_payload(function == 0x03 ? TAB_HOLDING : TAB_INPUT, bytes / 2);
    }
    case 0x06:
    case 0x10: {
        // The echo as the slave sent it; deliver() lays it out for the device.
        modbus::WriteEcho echo;
        if (!modbus::read_write_echo(frame, length, echo)) return on_error();
        ModbusRequest req;
        req.kind = function == 0x06 ? ModbusRequest::WriteSingle : ModbusRequest::WriteMultiple;
        const std::uint16_t words[2] = {echo.address, echo.value};
        return standin::deliver(*this, req, words, 2);
    }
    default:
        return on_error();
    }
}

int SPModbus::modbus_read_registers(int address, int count) {
    if (address < 0 || address > 0xffff || count < 1 || count > standin::kMaxReadRegisters ||
        address + count > 0x10000)
        return -1;
    ModbusRequest req;
    req.kind = ModbusRequest::Read;
    req.address = address;
    req.count = count;
    standin::issue(*this, std::move(req));
    return 1;
}

int SPModbus::modbus_write_register(int address, int value) {
    if (address < 0 || address > 0xffff) return -1;
    ModbusRequest req;
    req.kind = ModbusRequest::WriteSingle;
    req.address = address;
    req.count = 1;
    req.values.push_back(static_cast<std::uint16_t>(value));
    standin::issue(*this, std::move(req));
    return 1;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
    if (address < 0 || address > 0xffff || count < 1 || count > standin::kMaxWriteRegisters ||
        address + count > 0x10000 || values == nullptr)
        return -1;
    ModbusRequest req;
    req.kind = ModbusRequest::WriteMultiple;
    req.address = address;
    req.count = count;
    req.values.assign(values, values + count);
    req.source = values;
    standin::issue(*this, std::move(req));
    return 1;
}

// --- ktx6-host's services -----------------------------------------------------

namespace standin {

HostEvents::~HostEvents() = default;
void HostEvents::request(QelVDevice&, const ModbusRequest&) {}
int HostEvents::send_sp(QelVDevice&, int, const unsigned char*, unsigned, bool) { return 1; }
int HostEvents::save_history(QelVDevice&, const unsigned char*, unsigned) { return 1; }
bool HostEvents::batch_check(QelVDevice&, const std::vector<rule_value>&) { return false; }
bool HostEvents::check_bool(QelVDevice&, int, const std::string&, const std::string&,
                            const std::string&, const std::string&, bool, unsigned short) {
    return false;
}
int HostEvents::reset(QelVDevice&) { return 1; }
int HostEvents::open_port(QelVDevice&) { return 1; }
int HostEvents::refresh_status(QelVDevice&) { return 1; }
int HostEvents::init_setting(QelVDevice&, const Json::Value&) { return 1; }
int HostEvents::device_io_control(QelVDevice&, int, const void*, int, void*, int, int&) {
    return 0;
}

void attach(QelVDevice& dev, HostEvents* events) {
    devices().of(dev).events.store(events, std::memory_order_release);
}

std::optional<ModbusRequest> take_request(QelVDevice& dev) {
    DeviceHost& host = devices().of(dev);
    std::lock_guard<std::mutex> lock(host.mutex);
    std::optional<ModbusRequest> req;
    req.swap(host.pending);
    return req;
}

bool has_request(QelVDevice& dev) {
    DeviceHost& host = devices().of(dev);
    std::lock_guard<std::mutex> lock(host.mutex);
    return host.pending.has_value();
}

int deliver_words(SPModbus& dev, const std::uint16_t* words, std::size_t count) {
    auto& regs = Access::reply_regs(dev);
    count = std::min(count, regs.size());
    // The words, then zeros to the end: each register written once, and no
    // loop of the fuzz build's coverage hooks a word.
    if (count) std::memcpy(regs.data(), words, count * sizeof regs[0]);
    std::memset(regs.data() + count, 0, (regs.size() - count) * sizeof regs[0]);
    return dev.process_payload(SPModbus::TAB_HOLDING, static_cast<unsigned>(count));
}

int deliver(SPModbus& dev, const ModbusRequest& req, const std::uint16_t* words,
            std::size_t count) {
    if (req.kind == ModbusRequest::Read) return deliver_words(dev, words, count);
    std::uint16_t echo[2] = {0, 0};
    if (count >= 2) {
        echo[0] = req.kind == ModbusRequest::WriteSingle ? words[1] : 16;
        echo[1] = req.kind == ModbusRequest::WriteSingle ? words[0] : words[1];
    }
    return deliver_words(dev, echo, 2);
}

}  // namespace standin
