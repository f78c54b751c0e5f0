// The simulator's control file lines: faults and the commands that change
// registers while it serves.
#include <string>

#include <gtest/gtest.h>

#include "sim/control.h"

namespace {

using ktx6sim::ControlCommand;

TEST(SimControl, LinesAreFaultsOrCommandsAndABadOneSaysWhy) {
    /* Line, commands it gives (kind, side, number, first value, on), faults, words of the error. */
    const struct {
        const char* line;
        int commands;
        ControlCommand::Kind kind;
        int side, number, value;
        bool on;
        int faults;
        const char* error;
    } cases[] = {
        {"set 0x1001=1234", 1, ControlCommand::Set, 0, 0x1001, 1234, false, 0, ""},
        {"set 256=0,2310", 1, ControlCommand::Set, 0, 256, 0, false, 0, ""},
        {"set 0x01B3=-1", 1, ControlCommand::Set, 0, 0x01B3, 0xFFFF, false, 0, ""},
        {"alarm A:5 on", 1, ControlCommand::Alarm, 0, 5, 0, true, 0, ""},
        {"alarm b:32 off", 1, ControlCommand::Alarm, 1, 32, 0, false, 0, ""},
        {"circuit B:12 0x0100", 1, ControlCommand::Circuit, 1, 12, 0x0100, false, 0, ""},
        {"circuit A:010 7", 1, ControlCommand::Circuit, 0, 10, 7, false, 0, ""},
        {"no-reply:once", 0, ControlCommand::Set, 0, 0, 0, false, 1, ""},
        {"none", 0, ControlCommand::Set, 0, 0, 0, false, 0, ""},
        {"set 0x1001", 0, ControlCommand::Set, 0, 0, 0, false, 0, "expected set REG=VALUE"},
        {"set 0x1001=", 0, ControlCommand::Set, 0, 0, 0, false, 0, "a value is missing"},
        {"set 0x1001=1,", 0, ControlCommand::Set, 0, 0, 0, false, 0, "a value is missing"},
        {"set 0x1001=65536", 0, ControlCommand::Set, 0, 0, 0, false, 0, "outside -32768..65535"},
        {"set 0x0050=1", 0, ControlCommand::Set, 0, 0, 0, false, 0, "not all in the map"},
        {"set 0x01B5=1,2", 0, ControlCommand::Set, 0, 0, 0, false, 0, "not all in the map"},
        {"alarm A:33 on", 0, ControlCommand::Set, 0, 0, 0, false, 0, "outside 1..32"},
        {"alarm C:1 on", 0, ControlCommand::Set, 0, 0, 0, false, 0, "side A or B"},
        {"alarm A:5 yes", 0, ControlCommand::Set, 0, 0, 0, false, 0, "on|off"},
        {"alarm A:5", 0, ControlCommand::Set, 0, 0, 0, false, 0, "on|off"},
        {"circuit B:25 1", 0, ControlCommand::Set, 0, 0, 0, false, 0, "outside 1..24"},
        {"circuit B:12 0x10000", 0, ControlCommand::Set, 0, 0, 0, false, 0, "state word"},
        {"circuit B:12", 0, ControlCommand::Set, 0, 0, 0, false, 0, "expected circuit SIDE:N VALUE"},
        {"bad-crc", 0, ControlCommand::Set, 0, 0, 0, false, 0, "TCP frames carry no CRC"},
        {"garbled", 0, ControlCommand::Set, 0, 0, 0, false, 0, "unknown fault 'garbled'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ktx6sim::ControlContent content;
        std::string error;
        const bool ok = ktx6sim::parse_control_line(c.line, true, content, error);
        EXPECT_EQ(ok, *c.error == '\0') << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(content.faults.size(), static_cast<std::size_t>(c.faults));
        ASSERT_EQ(content.commands.size(), static_cast<std::size_t>(c.commands));
        if (c.commands == 0) continue;
        const ControlCommand& got = content.commands[0];
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.number, c.number);
        EXPECT_EQ(got.text, c.line);
        if (c.kind != ControlCommand::Set) {
            EXPECT_EQ(got.side, c.side);
        }
        if (c.kind == ControlCommand::Alarm) {
            EXPECT_EQ(got.on, c.on);
        } else {
            ASSERT_FALSE(got.values.empty());
            EXPECT_EQ(got.values[0], c.value);
        }
    }
}

}  // namespace
