// Signal names of the published groups, as format strings: the first %s takes
// text1, the second text2. Each table lists its group's values in order.
#pragma once

namespace ktx6 {

/* Incoming-line measurements: two-register values, 4 bytes apart. */
inline constexpr const char* kInlineFormats[] = {
    "%s%s面进线-A相电压", "%s%s面进线-B相电压", "%s%s面进线-C相电压",
    "%s%s面进线-AB线电压", "%s%s面进线-BC线电压", "%s%s面进线-CA线电压",
    "%s%s面进线-频率", "%s%s面进线-A相电流", "%s%s面进线-B相电流",
    "%s%s面进线-C相电流", "%s%s面进线-A相有功功率", "%s%s面进线-B相有功功率",
    "%s%s面进线-C相有功功率", "%s%s面进线-总有功功率", "%s%s面进线-A相无功功率",
    "%s%s面进线-B相无功功率", "%s%s面进线-C相无功功率", "%s%s面进线-总无功功率",
    "%s%s面进线-A相视在功率", "%s%s面进线-B相视在功率", "%s%s面进线-C相视在功率",
    "%s%s面进线-总无视在功率", "%s%s面进线-A相功率因数", "%s%s面进线-B相功率因数",
    "%s%s面进线-C相功率因数", "%s%s面进线-合相功率因数",
};

/* Incoming-line energies: two-register values. */
inline constexpr const char* kInlineEnergyFormats[] = {
    "%s%s面进线-A相有功电能", "%s%s面进线-B相有功电能", "%s%s面进线-C相有功电能",
    "%s%s面进线-总有功电能",  "%s%s面进线-A相无功电能", "%s%s面进线-B相无功电能",
    "%s%s面进线-C相无功电能", "%s%s面进线-总无功电能",
};

/* Incoming-line neutral and balance values: two-register values. */
inline constexpr const char* kInlineStatusFormats[] = {
    "%s%s面进线-零地电压",      "%s%s面进线-漏电",          "%s%s面进线-零线电流",
    "%s%s面进线-电压不平衡",    "%s%s面进线-电流不平衡",    "%s%s面进线-A相负载百分比1",
    "%s%s面进线-B相负载百分比2", "%s%s面进线-C相负载百分比3",
};

/* Circuit measurements: two-register values. */
inline constexpr const char* kOutlineMeasureFormats[] = {
    "%s面出线%s路回路数据-电压",     "%s面出线%s路回路数据-电流",
    "%s面出线%s路回路数据-有功功率", "%s面出线%s路回路数据-无功功率",
    "%s面出线%s路回路数据-视在功率", "%s面出线%s路回路数据-功率因数",
};

/* Circuit energies: one word each, hundredths. */
inline constexpr const char* kOutlineEnergyFormats[] = {
    "%s面出线%s路回路数据-有功电能",
    "%s面出线%s路回路数据-无功电能",
};

/* Circuit harmonics and load: one word each. */
inline constexpr const char* kOutlineLoadFormats[] = {
    "%s面出线%s路回路数据-总电流谐波含量",
    "%s面出线%s路回路数据-负荷百分比",
};

inline constexpr const char* kOutlineKwhFormat = "%s面出线-有功电能%s";

/* Single members of the snapshot. */
inline constexpr const char* kCabinetTemperatureSignal = "柜内温度";
inline constexpr const char* kCabinetHumiditySignal = "柜内湿度";
inline constexpr const char* kUpdateTimeSignal = "更新时间";

// Group sizes in bytes.
constexpr int kInlineGroup = 4 * static_cast<int>(sizeof kInlineFormats / sizeof *kInlineFormats);
constexpr int kInlineEnergyGroup =
    4 * static_cast<int>(sizeof kInlineEnergyFormats / sizeof *kInlineEnergyFormats);
constexpr int kInlineStatusGroup =
    4 * static_cast<int>(sizeof kInlineStatusFormats / sizeof *kInlineStatusFormats);
static_assert(kInlineGroup == 104 && kInlineEnergyGroup == 32 && kInlineStatusGroup == 32);
static_assert(kInlineGroup + kInlineEnergyGroup + kInlineStatusGroup == 168);

/* Per-circuit members that the snapshot writes itself: side A, side B formats. */
struct CircuitWordSignal {
    const char* format_a;
    const char* format_b;
};
inline constexpr CircuitWordSignal kCircuitStateSignal = {"A面出线-第%d路报警及开关状态",
                                                   "B面出线-第%d路报警及开关状态"};
inline constexpr CircuitWordSignal kCircuitCurrentSignal = {"A面出线-电流%d", "B面出线-电流%d"};
inline constexpr CircuitWordSignal kCircuitTempSignal = {"A面出线-第%d路温度", "B面出线-第%d路温度"};
inline constexpr CircuitWordSignal kCircuitSwitchSignal = {"A面出线-第%d路开关量电压",
                                                    "B面出线-第%d路开关量电压"};

}  // namespace ktx6
