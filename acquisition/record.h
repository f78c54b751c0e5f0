// The KTX6 measurement record: exchanged with the framework as record type
// 5156 and kept in the device history, so its layout never changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/framework.h"

#pragma pack(push, 1)
struct KTX6_Data_t {
    std::uint32_t data_id;                   // the device's data id, host order
    unsigned char inline_a[168];             // side A incoming line, 42 two-register values
    unsigned char inline_b[168];             // side B incoming line
    unsigned char climate[8];                // cabinet temperature, humidity, 2 unused words
    unsigned char inline_alarm_a[4];         // side A incoming-line alarm word
    unsigned char inline_alarm_b[4];         // side B incoming-line alarm word
    unsigned char outline_a[8][216];         // side A circuits, three per area (+54 overlap regs)
    unsigned char outline_b[8][216];         // side B circuits
    unsigned char outline_state_a[48];       // side A circuit alarm-and-switch state words
    unsigned char outline_state_b[48];
    unsigned char outline_kwh_a[48];         // side A circuit active energies, circuits 1-12
    unsigned char outline_kwh_b[48];
    unsigned char outline_current_a[96];     // side A circuit currents (first 24 words used)
    unsigned char outline_current_b[96];
    unsigned char outline_temp_a[48];        // side A circuit temperatures, signed, 0.1 degree
    unsigned char outline_temp_b[48];
    unsigned char outline_switch_a[96];      // side A circuit switch voltages (first 24 used)
    unsigned char outline_switch_b[96];
    TTime time;                              // the round's time stamp
};
#pragma pack(pop)

namespace ktx6 {

constexpr std::size_t kRecordSize = 4491;
constexpr int kRecordType = 5156;

// Entries of one circuit inside a 216-byte area, and its size.
constexpr std::size_t kCircuitEntry = 36;
constexpr int kCircuits = 24;

}  // namespace ktx6

static_assert(sizeof(KTX6_Data_t) == ktx6::kRecordSize, "record is 4491 packed bytes");
static_assert(offsetof(KTX6_Data_t, data_id) == 0);
static_assert(offsetof(KTX6_Data_t, inline_a) == 4);
static_assert(offsetof(KTX6_Data_t, inline_b) == 172);
static_assert(offsetof(KTX6_Data_t, climate) == 340);
static_assert(offsetof(KTX6_Data_t, inline_alarm_a) == 348);
static_assert(offsetof(KTX6_Data_t, inline_alarm_b) == 352);
static_assert(offsetof(KTX6_Data_t, outline_a) == 356);
static_assert(offsetof(KTX6_Data_t, outline_b) == 2084);
static_assert(offsetof(KTX6_Data_t, outline_state_a) == 3812);
static_assert(offsetof(KTX6_Data_t, outline_state_b) == 3860);
static_assert(offsetof(KTX6_Data_t, outline_kwh_a) == 3908);
static_assert(offsetof(KTX6_Data_t, outline_kwh_b) == 3956);
static_assert(offsetof(KTX6_Data_t, outline_current_a) == 4004);
static_assert(offsetof(KTX6_Data_t, outline_current_b) == 4100);
static_assert(offsetof(KTX6_Data_t, outline_temp_a) == 4196);
static_assert(offsetof(KTX6_Data_t, outline_temp_b) == 4244);
static_assert(offsetof(KTX6_Data_t, outline_switch_a) == 4292);
static_assert(offsetof(KTX6_Data_t, outline_switch_b) == 4388);
static_assert(offsetof(KTX6_Data_t, time) == 4484);
