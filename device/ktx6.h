// The device object of one KTX6 dual-feed power-distribution monitor.
#pragma once

#include <memory>
#include <string>

#include "acquisition/record.h"
#include "device/unidata_device.h"
#include "modbus/limits.h"

namespace ktx6 {
struct SnapshotTexts;  // publish/texts.h
struct CheckTexts;     // alarms/evaluation.cpp
}  // namespace ktx6

class KTX6 : public UniDataDevice<KTX6_Data_t, SPModbus, ktx6::kRecordType> {
public:
    // The I/O control codes; each request code also becomes the step while
    // its request is pending (a write's reply is taken as its confirmation).
    static constexpr int kCodeWriteSingle = 206;
    static constexpr int kCodeWriteMultiple = 210;
    static constexpr int kCodeJsonRequest = 310;
    // A request that only the framework's handler answers: the device opens
    // the port, leaves its round and passes the call on.
    static constexpr int kCodeFrameworkRequest = 320;
    static constexpr int kCodeSnapshotText = 801;
    static constexpr int kCodeSnapshotTree = 803;
    // The most registers one Modbus write request carries.
    static constexpr int kMaxWriteRegisters = modbus::kMaxWriteRegisters;
    // Nesting that a JSON request may have: ample for a request, and safe
    // for the parser's recursion on a small thread stack.
    static constexpr int kMaxJsonDepth = 64;

    KTX6();
    ~KTX6() override;

    double Get_Value(unsigned index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& written) override;
    int InitSetting(const Json::Value& settings) override;
    int RefreshStatus() override;
    int process_payload(tab_type table, unsigned count) override;
    void RunCheckThreshold() override;

    // Publishers: one group of the record into values_.
    void _ktx6_Inline(char* group, const char* text1, int number, const char* text2);
    void _ktx6_InlineE(char* group, const char* text1, int number, const char* text2);
    void _ktx6_InlineS(char* group, const char* text1, int number, const char* text2);
    void _ktx6_Outline(char* group, const char* text1, int number, const char* text2);
    void _ktx6_Outline1(char* group, const char* text1, int number, const char* text2);
    void _ktx6_Outline2(char* group, const char* text1, int number, const char* text2);
    void _ktx6_Outline3(char* group, const char* text1, int number, const char* text2);
    void _ktx6_OutlineKwh(char* group, const char* text1, int number, const char* text2);

    // Walkers: the size of their publisher's group.
    int _ktx6_Inline_alert(char* group, const char* text1, int number, const char* text2);
    int _ktx6_InlineE_alert(char* group, const char* text1, int number, const char* text2);
    int _ktx6_InlineS_alert(char* group, const char* text1, int number, const char* text2);

protected:
    int write_result_ = -1;
    int write_expect_ = -1;

private:
    // Brings values_ up to date with the last completed round.
    void refresh_snapshot();
    int snapshot(int code, void* out, int outLen, int& written);

    std::string snapshot_text_;  // compact text of values_ as of the last rebuild
    bool text_stale_ = false;    // values_ was rebuilt since snapshot_text_ was made

    // Names that never change, made by the first publish and the first round
    // of any device and shared by the devices of the process. Each device
    // holds them, so none is torn down at exit before the devices that use
    // them. Shared pointers, as this folder sees neither type whole.
    const ktx6::SnapshotTexts& snapshot_texts();
    std::shared_ptr<const ktx6::SnapshotTexts> snapshot_texts_;
    std::shared_ptr<const ktx6::CheckTexts> check_texts_;
};
