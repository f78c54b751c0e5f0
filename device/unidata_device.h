// A device whose whole state is one fixed-size record, refilled every round.
#pragma once

#include <climits>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "qel/framework.h"

namespace ktx6 {

// atoi's reading of a number: leading blanks, a sign, then digits; 0 when
// there are none. Saturates where atoi would overflow.
inline int leading_int(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// A member that exists and is not null, looked up without inserting it. A
// null has no members; any other value that is not an object makes the JSON
// library throw, and that reaches the caller.
inline const Json::Value* present(const Json::Value& object, const char* name) {
    const Json::Value* v = object.find(name, name + std::strlen(name));
    return v && !v->isNull() ? v : nullptr;
}

}  // namespace ktx6

template <typename Record, typename Bus, int RecordType>
class UniDataDevice : public Bus {
public:
    UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
    ~UniDataDevice() override {}

    using Bus::LoadFromCache;

    int LoadFromCache(const unsigned char* bytes, int length) override {
        if (bytes == nullptr || length != static_cast<int>(sizeof(Record))) return 0;
        std::memcpy(&data_, bytes, sizeof data_);
        this->data_ready_ = true;
        this->RoundDone();
        return 1;
    }

    void RoundDone() override {
        this->data_ready_ = true;
        const auto now = boost::posix_time::second_clock::local_time();
        {
            // The snapshot reads this copy, never a record that the next round is
            // refilling. last_update_ is set under the same lock: until the first
            // copy the snapshot goes by the framework's own last_update_.
            std::lock_guard<std::mutex> lock(mutex_);
            this->last_update_ = now;
            const TTime stamp = get_ttime(now);
            std::memcpy(reinterpret_cast<unsigned char*>(&data_) + sizeof data_ - sizeof stamp,
                        &stamp, sizeof stamp);
            completed_ = data_;
            completed_time_ = now;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);
        this->SendSP(RecordType, bytes, sizeof data_, false);
        this->Reset();
        this->alarm_seq_ = 1;
        this->alarm_flag_ = false;
        this->RunCheckThreshold();
        std::cout << "rvSize is " << this->rules_.size() << '\n';
        if (this->DoBatchCheckThreshold(this->rules_) || this->alarm_flag_) this->alarm_flag_ = true;
        this->SaveDeviceHistory(bytes, sizeof data_);
        this->rules_.clear();
    }

    int InitSetting(const Json::Value& settings) override {
        std::memcpy(&data_, &this->data_id_, sizeof this->data_id_);
        const Json::Value* app = ktx6::present(settings, "appSetting");
        if (app && app->isObject()) {
            if (const Json::Value* mode = ktx6::present(*app, "b_mode")) {
                b_mode_ = ktx6::leading_int(mode->asString());
                std::cout << "InitSetting " << this->data_id_ << " b_mode_:" << b_mode_ << '\n';
            }
        }
        if (b_mode_ == 3) list_thresholds(settings);
        return Bus::InitSetting(settings);
    }

    /* 33 */ virtual void RunCheckThreshold() {}

protected:
    Record data_;
    int b_mode_ = 1;
    boost::posix_time::ptime published_time_;
    std::mutex mutex_;
    Json::Value values_;
    // The last completed record and its time, written under mutex_.
    Record completed_{};
    boost::posix_time::ptime completed_time_;

private:
    void list_thresholds(const Json::Value& settings) {
        std::cout << "here 1\n";
        const Json::Value* rules = ktx6::present(settings, "thresholdSetting");
        if (!rules) return;
        std::cout << "here 2\n";
        static const char* const kFields[] = {"NMAlarmID", "ID", "SignalNumber"};
        // Only an object has member names; the library throws for anything else.
        for (const std::string& key : rules->getMemberNames()) {
            std::cout << "here " << key << '\n';
            const Json::Value& rule = (*rules)[key];
            if (!rule.isObject()) continue;
            std::string reference;
            for (const char* field : kFields) {
                if (const Json::Value* v = ktx6::present(rule, field))
                    reference += v->asString();
                else
                    std::cout << this->data_id_ << ' ' << field << " is missing\n";
                reference += ';';
            }
            std::cout << "mobile:" << key << ':' << reference
                      << " level:" << this->threshold_levels_[key]
                      << " value:" << this->threshold_values_[key] << '\n';
        }
    }
};
