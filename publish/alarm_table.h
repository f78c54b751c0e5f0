// The instrument's incoming-line alarm bits. Alarm k (1..32) is bit k-1 of the
// side's alarm word (first register high); side B's name is side A's with
// its leading "A" replaced by "B".
#pragma once

#include <cstdint>
#include <string>

#include "acquisition/decode.h"

namespace ktx6 {

/* Side A alarm names, alarm 1 first. */
inline constexpr const char* kLineAlarmNamesA[32] = {
    "A面进线报警状态-C相缺相",       "A面进线报警状态-B相缺相",
    "A面进线报警状态-A相缺相",       "A面进线报警状态-C相欠压",
    "A面进线报警状态-B相欠压",       "A面进线报警状态-A相欠压",
    "A面进线报警状态-C相过压",       "A面进线报警状态-B相过压",
    "A面进线报警状态-A相过压",       "A面进线报警状态-C相欠电流二级",
    "A面进线报警状态-B相欠电流二级", "A面进线报警状态-A相欠电流二级",
    "A面进线报警状态-C相欠电流一级", "A面进线报警状态-B相欠电流一级",
    "A面进线报警状态-A相欠电流一级", "A面进线报警状态-C相过电流一级",
    "A面进线报警状态-B相过电流一级", "A面进线报警状态-A相过电流一级",
    "A面进线报警状态-C相过电流二级", "A面进线报警状态-B相过电流二级",
    "A面进线报警状态-A相过电流二级", "A面进线报警状态-C相功率过载",
    "A面进线报警状态-B相功率过载",   "A面进线报警状态-A相功率过载",
    "A面进线报警状态-电压不平衡",    "A面进线报警状态-电流不平衡",
    "A面进线报警状态-欠频率",        "A面进线报警状态-过频率",
    "A面进线报警状态-零地电压高",    "A面进线报警状态-零序电流高",
    "A面进线报警状态-漏电流高",      "A面进线报警状态-接线错误",
};

constexpr int kLineAlarms = 32;

// Name of alarm k (1..32) of side 'A' or 'B'.
inline std::string line_alarm_name(int k, char side) {
    std::string name(kLineAlarmNamesA[k - 1]);
    name[0] = side;
    return name;
}

// Whether alarm k (1..32) is set in the 4-byte alarm block at p.
inline bool line_alarm_bit(const unsigned char* p, int k) {
    const auto w = static_cast<std::uint32_t>(reg_pair_at(p));
    return (w >> (k - 1)) & 1u;
}

}  // namespace ktx6
