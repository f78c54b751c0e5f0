// The simulator's control file lines: faults and the commands that change
// registers while it serves.
#include <string>

#include <gtest/gtest.h>

#include "sim/control.h"

namespace {

using ktx6sim::ControlCommand;

// Feeds single lines to parse_control_line and checks what comes back: commands or faults in a
// ControlContent, or an error text. Both tests walk a table whose error column decides the path of
// a row. Empty means the line must be accepted and its result is compared; anything else means it
// must be refused with those words in the message. A row gets a fresh content and error, so
// nothing carries over from the line before. The second test repeats the scheme for lines that may
// name one unit.
TEST(SimControl, LinesAreFaultsOrCommandsAndABadOneSaysWhy) {
    /* Line, commands it gives (kind, side, number, first value, on), faults, words of the error. */
    const struct {
        const char* line;
        int commands;
        // Rows that give no command carry Set here as filler; the kind is compared only once a
        // command has been found.
        ControlCommand::Kind kind;
        // Side is 0 for A and 1 for B, whichever case the line uses. Value is only the first of a
        // list, so 256=0,2310 is checked for 0 and the 2310 is not compared.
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
        // With true passed here, the table expects bad-crc to be refused because TCP frames carry
        // no CRC.
        const bool ok = ktx6sim::parse_control_line(c.line, true, content, error);
        EXPECT_EQ(ok, *c.error == '\0') << error;
        if (!ok) {
            // A substring match leaves the rest of the wording free. After a refusal the content
            // is not looked at.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(content.faults.size(), static_cast<std::size_t>(c.faults));
        // This has to end the test on a mismatch, since commands[0] is read below.
        ASSERT_EQ(content.commands.size(), static_cast<std::size_t>(c.commands));
        if (c.commands == 0) continue;
        const ControlCommand& got = content.commands[0];
        EXPECT_EQ(got.kind, c.kind);
        // A leading zero does not mean octal: circuit A:010 must come out as ten, not eight.
        EXPECT_EQ(got.number, c.number);
        EXPECT_EQ(got.text, c.line);
        // A set line names no side, so the side column of its rows is not compared.
        if (c.kind != ControlCommand::Set) {
            EXPECT_EQ(got.side, c.side);
        }
        if (c.kind == ControlCommand::Alarm) {
            EXPECT_EQ(got.on, c.on);
        } else {
            ASSERT_FALSE(got.values.empty());
            // Values are compared as unsigned register words: -1 must come back as 0xFFFF, the
            // same 16 bits.
            EXPECT_EQ(got.values[0], c.value);
        }
    }
}

// "unit N:" before a line makes it one unit's: its commands, or its faults.
TEST(SimControl, AUnitPrefixGivesALineToOneUnitAlone) {
    /* Line, unit of its command or fault, faults, words of the error. */
    const struct {
        const char* line;
        // 0 stands for a line without a prefix. It is not compared in refused rows, nor for "unit
        // 5: none", which yields neither a fault nor a command.
        int unit;
        int faults;
        const char* error;
    } cases[] = {
        {"unit 3: no-reply", 3, 1, ""},
        {"unit 3:exception:code=6", 3, 1, ""},
        {"unit\t0x0C:  alarm A:5 on", 12, 0, ""},
        {"unit 247: set 256=1", 247, 0, ""},
        {"unit 2: circuit B:1 1", 2, 0, ""},
        {"unit 5: none", 0, 0, ""},
        {"set 256=1", 0, 0, ""},
        {"exception", 0, 1, ""},
        {"unit 0: no-reply", 0, 0, "outside 1..247"},
        {"unit 248: no-reply", 0, 0, "outside 1..247"},
        {"unit x: no-reply", 0, 0, "unit: "},
        {"unit 3 no-reply", 0, 0, "expected unit N: LINE"},
        {"unit 3:", 0, 0, "the line for it is missing"},
        {"unit 3: restart", 0, 0, "acts on the whole endpoint"},
        {"unit 3: drop", 0, 0, "acts on the whole endpoint"},
        {"unit 3: unit 4: no-reply", 0, 0, "unknown fault"},
        {"unit 3: alarm A:33 on", 0, 0, "outside 1..32"},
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
        ASSERT_EQ(content.faults.size(), static_cast<std::size_t>(c.faults));
        // A fault carries its unit in only_unit and a command in unit; no row expects both.
        if (c.faults) {
            EXPECT_EQ(content.faults[0].only_unit, c.unit);
        } else if (!content.commands.empty()) {
            EXPECT_EQ(content.commands[0].unit, c.unit);
            // The text is the line as written, with the prefix and its tab and spaces.
            EXPECT_EQ(content.commands[0].text, c.line);
        }
    }
}

}  // namespace
