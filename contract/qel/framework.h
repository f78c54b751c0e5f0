// Declarations of the host data-acquisition framework that device plug-ins
// build against. The framework itself is a separate shared library; a plug-in
// leaves every reference to it undefined and gets it resolved at load time.
//
// The order of the virtual operations below is an exchange format with the
// framework binary: never reorder, insert or remove one.
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#define QEL_API __attribute__((visibility("default")))

class QEL_API QelController;

#pragma pack(push, 1)
// Local time stamp: year, then month, day, hour, minute, second.
struct QEL_API TTime {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(TTime) == 7, "TTime is 7 packed bytes");

QEL_API TTime get_ttime(const boost::posix_time::ptime& time);

// Threshold rule of the framework's batch check; devices only pass them on.
struct QEL_API rule_value {
    std::int32_t rule_id;
    std::string alarm_id;
    std::string signal_id;
    std::int32_t level;
    std::int32_t condition;
    std::string signal_name;
    std::string expression;
    std::int32_t delay;
};

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

class QelVDevice;

class QEL_API VDeviceInterface {
public:
    /* 0 */ virtual double Get_Value(unsigned index, const std::string& name) const {
        (void)index;
        (void)name;
        throw std::out_of_range("数据未就绪");
    }
    /* 1 */ virtual int LoadFromCache(const std::string& bytes) {
        // A length beyond int would wrap; hand over one that no record has.
        const int length = bytes.size() > 0x7fffffffu ? -1 : static_cast<int>(bytes.size());
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()), length);
    }
    /* 2 */ virtual int LoadFromCache(const unsigned char* bytes, int length) = 0;
    /* 3 */ virtual unsigned DataId() const { return data_id_; }
    /* 4 */ virtual const std::string& DeviceType() const { return device_type_; }
    /* 5 */ virtual int DeviceIoControl(int code, const void* in, int inLen, void* out,
                                        int outLen, int& written) = 0;
    /* 6 */ virtual void RoundDone() = 0;
    /* 7 */ virtual unsigned char UseControllerDb() { return use_controller_db_; }
    /* 8, 9 */ virtual ~VDeviceInterface() = default;

protected:
    std::uint32_t data_id_ = 0;
    std::string device_type_;
    unsigned char use_controller_db_ = 0;
};

class QEL_API QelVDevice : public VDeviceInterface {
public:
    QelVDevice();
    ~QelVDevice() override;
    QelVDevice(const QelVDevice&) = delete;
    QelVDevice& operator=(const QelVDevice&) = delete;

    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& written) override;

    /* 10 */ virtual int Reset() = 0;
    /* 11 */ virtual int InitV(QelVDevice* parent, unsigned index, const Json::Value& settings);
    /* 12 */ virtual int Init(std::weak_ptr<QelController> controller, unsigned data_id,
                              const Json::Value& settings) = 0;
    /* 13 */ virtual int InitSetting(const Json::Value& settings);
    /* 14 */ virtual bool IsSupportDevice(const std::string& type) const;
    /* 15 */ virtual std::shared_ptr<QelVDevice> GetChildVDevice(unsigned index) {
        (void)index;
        return {};
    }
    /* 16 */ virtual std::vector<std::shared_ptr<QelVDevice>> GetAllChildVDevices() { return {}; }
    /* 17 */ virtual int SendSP(int id, const unsigned char* bytes, unsigned length, bool flag);
    /* 18 */ virtual int SendDelayData(int id);
    /* 19 */ virtual int SendDoData(int channel, char value);
    /* 20 */ virtual int ReadDi(int channel);
    /* 21 */ virtual double ReadAi(int channel);
    /* 22 */ virtual double Get_SP_Value(unsigned index, const std::string& name);

    // Non-virtual services of the framework.
    int SaveDeviceHistory(const unsigned char* bytes, unsigned length);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    bool CheckThresholdBool(int kind, const std::string& id, const std::string& id2,
                            const std::string& name, const std::string& name2, bool state,
                            unsigned short seq);

protected:
    std::uint16_t alarm_seq_ = 1;
    boost::posix_time::ptime last_update_;  // not-a-date-time until a round completes
    bool data_ready_ = false;
    bool alarm_flag_ = false;
    std::vector<rule_value> rules_;
    std::map<std::string, int> threshold_levels_;
    std::map<std::string, float> threshold_values_;
};

class QEL_API QelSPDevice : public QelVDevice {
public:
    QelSPDevice();
    ~QelSPDevice() override;

    int Reset() override;
    int Init(std::weak_ptr<QelController> controller, unsigned data_id,
             const Json::Value& settings) override;

    /* 23 */ virtual int RefreshStatus();
    /* 24 */ virtual int process(unsigned char* frame, unsigned length) = 0;
    /* 25 */ virtual bool IsProcessing();
    /* 26 */ virtual bool IsStalled();
    /* 27 */ virtual int SendData(const unsigned char* bytes, unsigned length);
    /* 28 */ virtual int SendParityData(const unsigned char* bytes, unsigned length,
                                        EnumParity parity);
    /* 29 */ virtual int OpenPort();
    /* 30 */ virtual int ClosePort();

protected:
    int step_ = 0;
    unsigned char bus_flag_ = 0;
    int baud_rate_ = 9600;
};

class QEL_API SPModbus : public QelSPDevice {
public:
    // Register table that a reply came from.
    enum tab_type { TAB_COILS = 0, TAB_DISCRETE = 1, TAB_HOLDING = 2, TAB_INPUT = 3 };

    // The most registers one read reply can carry.
    static constexpr unsigned kMaxReplyRegisters = 125;

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& settings) override;
    // Takes one reply PDU (function, byte count, big-endian registers).
    int process(unsigned char* frame, unsigned length) override;

    /* 31 */ virtual int process_payload(tab_type table, unsigned count) = 0;
    /* 32 */ virtual int on_error() {
        std::cout << "SPModbus get error" << std::endl;
        return 0;
    }

    int modbus_read_registers(int address, int count);
    int modbus_write_register(int address, int value);
    int modbus_write_registers(int address, int count, const unsigned short* values);

protected:
    std::array<std::uint16_t, kMaxReplyRegisters> reply_regs_{};
};
