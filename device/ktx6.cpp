/*
 * Sets up the device's type, line settings and first snapshot text, and puts data_id_ at the head
 * of the record.
 */
#include "device/ktx6.h"

#include <cstring>
#include <stdexcept>

#include <json/writer.h>

KTX6::KTX6() {
    device_type_ = "ktx6";
    baud_rate_ = 9600;
    bus_flag_ = 1;
    snapshot_text_ = Json::FastWriter().write(values_);
}

KTX6::~KTX6() {}

int KTX6::InitSetting(const Json::Value& settings) {
    std::memcpy(&data_, &data_id_, sizeof data_id_);
    return UniDataDevice::InitSetting(settings);
}

// Never returns a value; the exception tells no data yet, data over 60 seconds old, or
// unsupported, in that order.
double KTX6::Get_Value(unsigned, const std::string&) const {
    if (!data_ready_) throw std::out_of_range("数据未就绪");
    const auto age = boost::posix_time::second_clock::local_time() - last_update_;
    if (age.total_seconds() > 60) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}
