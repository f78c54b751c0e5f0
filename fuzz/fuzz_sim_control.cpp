// The simulator's control file, any bytes, for a TCP or a serial endpoint,
// read through ktx6sim::ControlFile by its path, as the simulator reads it. A
// file that parses must give only faults and commands within their bounds,
// each of which reads back the same from its own text; one that does not
// must name the file and the line, and neither may be taken twice.
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "sim/control.h"
#include "sim/register_map.h"

namespace {

using ktx6sim::ControlCommand;
using ktx6sim::ControlContent;
using ktx6sim::Fault;
using ktx6sim::FaultRule;

bool same(const FaultRule& a, const FaultRule& b) {
    return a.kind == b.kind && a.request == b.request && a.address == b.address &&
           a.once == b.once && a.code == b.code && a.ms == b.ms && a.unit == b.unit &&
           a.bytes == b.bytes;
}

bool same(const ControlCommand& a, const ControlCommand& b) {
    return a.kind == b.kind && a.side == b.side && a.number == b.number && a.values == b.values &&
           a.on == b.on && a.energy == b.energy && a.unit == b.unit && a.text == b.text;
}

// A rule as the fault syntax writes it, every parameter given.
std::string text_of(const FaultRule& r) {
    std::string t = ktx6sim::fault_name(r.kind);
    if (r.request) t += ":request=" + std::to_string(r.request);
    if (r.address >= 0) t += ":address=" + std::to_string(r.address);
    t += ":code=" + std::to_string(r.code) + ":ms=" + std::to_string(r.ms) +
         ":unit=" + std::to_string(r.unit) + ":bytes=" + std::to_string(r.bytes);
    if (r.once) t += ":once";
    return t;
}

void check_fault(const FaultRule& r, bool tcp) {
    FUZZ_CHECK(r.kind != Fault::None);
    FUZZ_CHECK(!(tcp && r.kind == Fault::BadCrc) && !(!tcp && r.kind == Fault::Drop));
    FUZZ_CHECK(r.request >= 0 && r.request <= 1000000000);
    FUZZ_CHECK(r.address >= -1 && r.address <= 0xFFFF);
    FUZZ_CHECK(r.code >= 0 && r.code <= 255 && r.unit >= 0 && r.unit <= 255);
    FUZZ_CHECK(r.ms >= 0 && r.ms <= 600000 && r.bytes >= 1 && r.bytes <= 512);
    FaultRule back;
    std::string error;
    FUZZ_CHECK(ktx6sim::parse_fault_for(text_of(r), tcp, back, error) && same(back, r));
}

void check_command(const ControlCommand& c, bool tcp) {
    FUZZ_CHECK(!c.text.empty() && c.text.find_first_of("#\n") == std::string::npos);
    FUZZ_CHECK(c.text.find_first_of(" \t\r") != 0 &&
               c.text.find_last_not_of(" \t\r") == c.text.size() - 1);
    switch (c.kind) {
    case ControlCommand::Set:
        FUZZ_CHECK(!c.values.empty() && c.number >= 0 && c.number <= 0xFFFF);
        FUZZ_CHECK(ktx6sim::in_map(c.number, static_cast<int>(c.values.size())));
        break;
    case ControlCommand::Alarm:
        FUZZ_CHECK((c.side == 0 || c.side == 1) && c.number >= 1 &&
                   c.number <= ktx6sim::kAlarmsPerSide && c.values.empty());
        break;
    case ControlCommand::Circuit:
        FUZZ_CHECK((c.side == 0 || c.side == 1) && c.number >= 1 &&
                   c.number <= ktx6sim::kCircuitsPerSide && c.values.size() == 1);
        break;
    case ControlCommand::Energy:
        // A feed (0) or one of its circuits.
        FUZZ_CHECK((c.side == 0 || c.side == 1) && c.number >= 0 &&
                   c.number <= ktx6sim::kCircuitsPerSide && c.values.empty());
        break;
    }
    // The line as written reads back to the same command.
    ControlContent again;
    std::string error;
    FUZZ_CHECK(ktx6sim::parse_control_line(c.text, tcp, again, error));
    FUZZ_CHECK(again.faults.empty() && again.commands.size() == 1 && same(again.commands[0], c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static fuzz::ScratchFile file("ktx6-fuzz-control");
    FuzzedDataProvider data(bytes, size);
    const bool tcp = data.ConsumeBool();
    const std::vector<std::uint8_t> text = data.ConsumeRemainingBytes<std::uint8_t>();
    file.write(text.data(), text.size());

    ktx6sim::ControlFile control(file.path(), tcp);
    ControlContent content;
    std::string error;
    if (control.changed(content, error)) {
        FUZZ_CHECK(error.empty());
        std::size_t lines = 1;
        for (std::uint8_t b : text) lines += b == '\n';
        FUZZ_CHECK(content.faults.size() + content.commands.size() <= lines);
        for (const FaultRule& r : content.faults) check_fault(r, tcp);
        for (const ControlCommand& c : content.commands) check_command(c, tcp);
    } else {
        FUZZ_CHECK(error.rfind(file.path() + " line ", 0) == 0);
    }
    // Looked at again unchanged, the file gives nothing new and no error.
    ControlContent later;
    FUZZ_CHECK(!control.changed(later, error) && error.empty());
    return 0;
}
