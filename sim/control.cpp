/*
 * Reads the control file and turns each line into a register command or a fault rule.
 * ControlFile::changed() compares the file's stat with the last look, strips comments and blanks,
 * and passes each line left to parse_control_line(), which takes off a unit prefix and chooses by
 * the first word between the command parsers and parse_fault_for(). The parsers return false with
 * a reason in error, and the first bad line rejects the whole file. One ControlFile has to live on
 * between looks, since it holds the stamp compared.
 */
#include "sim/control.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "modbus/number.h"
#include "sim/register_map.h"

namespace ktx6sim {

namespace {

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool number(const std::string& text, long long low, long long high, long long& value,
            const std::string& what, std::string& error) {
    std::string why;
    if (modbus::read_number(text, low, high, value, why)) return true;
    error = what + ": " + why;
    return false;
}

bool parse_set(const std::vector<std::string>& w, ControlCommand& c, std::string& error) {
    // Words are split at blanks, so the list of values cannot contain any: "set 5=1, 2" makes
    // three words and is refused.
    const auto eq = w.size() == 2 ? w[1].find('=') : std::string::npos;
    if (eq == std::string::npos) {
        error = "set: expected set REG=VALUE[,VALUE...]";
        return false;
    }
    long long reg = 0;
    if (!number(w[1].substr(0, eq), 0, 0xFFFF, reg, "set: register", error)) return false;
    std::istringstream values(w[1].substr(eq + 1));
    for (std::string item; std::getline(values, item, ',');) {
        long long v = 0;
        if (!number(item, -32768, 65535, v, "set: value", error)) return false;
        // Negative values go in as two's complement: -1 becomes 65535, -32768 becomes 0x8000.
        c.values.push_back(static_cast<std::uint16_t>(v));
    }
    // getline gives no item after a final comma, so without the second test "5=1," would pass as
    // the single value 1; "5=" gives no item at all.
    if (c.values.empty() || w[1].back() == ',') {
        error = "set: a value is missing";
        return false;
    }
    if (!in_map(static_cast<int>(reg), static_cast<int>(c.values.size()))) {
        error = "set: registers " + w[1].substr(0, eq) + " on (" + std::to_string(c.values.size()) +
                ") are not all in the map";
        return false;
    }
    c.number = static_cast<int>(reg);
    return true;
}

// Needs at least one word, and takes anything but set and alarm as circuit; parse_control_line()
// sees to both.
bool parse_command(const std::vector<std::string>& w, ControlCommand& c, std::string& error) {
    if (w[0] == "set") {
        c.kind = ControlCommand::Set;
        return parse_set(w, c, error);
    }
    if (w[0] == "alarm") {
        c.kind = ControlCommand::Alarm;
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) {
            error = "alarm: expected alarm SIDE:N on|off, e.g. alarm A:5 on";
            return false;
        }
        c.on = w[2] == "on";
        return parse_side_item(w[1], kAlarmsPerSide, c.side, c.number, error);
    }
    c.kind = ControlCommand::Circuit;
    long long v = 0;
    if (w.size() != 3) {
        error = "circuit: expected circuit SIDE:N VALUE, e.g. circuit B:12 0x0100";
        return false;
    }
    if (!parse_side_item(w[1], kCircuitsPerSide, c.side, c.number, error) ||
        !number(w[2], 0, 0xFFFF, v, "circuit: state word", error))
        return false;
    c.values = {static_cast<std::uint16_t>(v)};
    return true;
}

// "unit N: REST" gives N and REST; a line without the prefix is all REST.
bool take_unit(const std::string& line, int& unit, std::string& rest, std::string& error) {
    // A blank has to follow the word for it to count as a prefix. Without one, unit and rest keep
    // what the caller put in them: 0 and the whole line.
    if (line.compare(0, 4, "unit") != 0 || line.size() < 5 || (line[4] != ' ' && line[4] != '\t'))
        return true;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        error = "unit: expected unit N: LINE, e.g. unit 3: no-reply";
        return false;
    }
    long long n = 0;
    // "unit 3: no-reply" has its colon at 6: the text before it is " 3", trimmed to "3", and REST
    // starts at 8.
    std::string number_text = line.substr(4, colon - 4);
    number_text.erase(0, number_text.find_first_not_of(" \t"));
    number_text.erase(number_text.find_last_not_of(" \t") + 1);
    if (!number(number_text, 1, 247, n, "unit", error)) return false;
    const auto first = line.find_first_not_of(" \t", colon + 1);
    if (first == std::string::npos) {
        error = "unit " + number_text + ": the line for it is missing";
        return false;
    }
    unit = static_cast<int>(n);
    rest = line.substr(first);
    return true;
}

}  // namespace

bool parse_side_item(const std::string& text, int last, int& side, int& number, std::string& error) {
    const auto colon = text.find(':');
    const std::string s = text.substr(0, colon);
    // Without a colon, substr gives the whole text, so a bare "A" is caught only by the npos test.
    if (colon == std::string::npos || (s != "A" && s != "a" && s != "B" && s != "b")) {
        error = "expected SIDE:N with side A or B, not '" + text + "'";
        return false;
    }
    long long n = 0;
    std::string why;
    if (!modbus::read_number(text.substr(colon + 1), 1, last, n, why)) {
        error = s + ": " + why;
        return false;
    }
    side = s == "A" || s == "a" ? 0 : 1;
    number = static_cast<int>(n);
    return true;
}

bool parse_energy_command(const std::vector<std::string>& w, ControlCommand& c,
                          std::string& error) {
    c.kind = ControlCommand::Energy;
    const char* usage = "energy: expected energy SIDE[:N] wrap|reset|spike, e.g. energy A:3 wrap";
    if (w.size() != 3) {
        error = usage;
        return false;
    }
    if (w[2] == "wrap") c.energy = EnergyMeters::Action::NearWrap;
    else if (w[2] == "reset") c.energy = EnergyMeters::Action::Reset;
    else if (w[2] == "spike") c.energy = EnergyMeters::Action::Spike;
    else {
        error = usage;
        return false;
    }
    // Circuit numbers start at 1, which leaves 0 free for the incoming line: "b" gives side 1,
    // number 0, and "B:3" gives side 1, number 3.
    if (w[1] == "A" || w[1] == "a" || w[1] == "B" || w[1] == "b") {
        c.side = w[1] == "A" || w[1] == "a" ? 0 : 1;
        c.number = 0;  // the incoming line
        return true;
    }
    if (!parse_side_item(w[1], kCircuitsPerSide, c.side, c.number, error)) {
        error = "energy: " + error;
        return false;
    }
    return true;
}

bool parse_control_line(const std::string& line, bool tcp, ControlContent& into, std::string& error) {
    int unit = 0;
    std::string rest = line;
    if (!take_unit(line, unit, rest, error)) return false;
    const auto w = words_of(rest);
    // Any other first word goes on to the fault parser, so a misspelt command is reported as an
    // unknown fault.
    if (!w.empty() && (w[0] == "set" || w[0] == "alarm" || w[0] == "circuit" || w[0] == "energy")) {
        ControlCommand c;
        if (!(w[0] == "energy" ? parse_energy_command(w, c, error) : parse_command(w, c, error)))
            return false;
        c.unit = unit;
        c.text = line;
        into.commands.push_back(std::move(c));
        return true;
    }
    FaultRule rule;
    if (!parse_fault_for(rest, tcp, rule, error)) return false;
    if (unit != 0 && (rule.kind == Fault::Drop || rule.kind == Fault::Restart)) {
        error = std::string(fault_name(rule.kind)) + " acts on the whole endpoint, not on one unit";
        return false;
    }
    rule.only_unit = unit;
    if (rule.kind != Fault::None) into.faults.push_back(rule);
    return true;
}

bool ControlFile::changed(ControlContent& content, std::string& error) {
    error.clear();
    struct stat st {};
    const bool present = ::stat(path_.c_str(), &st) == 0;
    // A replaced file shows by its inode, one edited in place by its size or its mtime, compared
    // to the nanosecond. A file absent at both looks is no change.
    if (present == present_ &&
        (!present || (st.st_ino == inode_ && st.st_size == size_ &&
                      st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec)))
        return false;
    // The new stamp is kept before the file is read, so a line that does not parse is reported
    // once, not at every look until the file changes again.
    present_ = present;
    content = ControlContent{};
    if (!present) return true;
    inode_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    std::ifstream in(path_);
    if (!in) {
        error = "cannot read " + path_;
        return false;
    }
    // Filled apart from content, which stays empty unless every line parses, so no half-read file
    // gets out.
    ControlContent read;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank and comment lines are skipped, so an error names the line's real
        // place in the file.
        ++n;
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        // "  set 5=1  " has its first character at 2 and its last at 8, so 8 + 1 - 2 = 7
        // characters are kept.
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        std::string why;
        if (!parse_control_line(line, tcp_, read, why)) {
            error = path_ + " line " + std::to_string(n) + ": " + why;
            return false;
        }
    }
    content = std::move(read);
    return true;
}

}  // namespace ktx6sim
