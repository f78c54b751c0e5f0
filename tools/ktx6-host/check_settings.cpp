/*
 * Checks a settings file in two passes over the same document. The file is loaded through
 * read_settings, written out as text and parsed again into rapidjson's tree, which both passes
 * use. The first pass walks document and schema side by side and collects warnings about keys the
 * schema does not list. The second runs the schema validator and turns its first violation into
 * one error line. Warnings come out before validation, so they appear even when the file then
 * fails.
 */
#include "tools/ktx6-host/check_settings.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include <json/writer.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/ktx6-host/settings_file.h"

namespace ktx6host {

namespace {

using rapidjson::Value;

// Counts the single-character insertions, deletions and substitutions that turn `a` into `b`,
// keeping one row of the table instead of the whole. For "ab" and "b" the row goes from 0 1 to 1 1
// to 2 1, so the distance is 1. Two swapped letters count as 2.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saves the old value before it is overwritten; it is the diagonal neighbour of the
            // next column.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Keys the schema does not know, wherever it lists an object's keys and says
// nothing about others: the plug-in ignores them, which hides a misspelling.
void unknown_keys(const Value& doc, const Value& schema, const std::string& where,
                  std::vector<std::string>& warnings) {
    // Values that are not objects end the walk here, so the elements of an array are not looked
    // into.
    if (!doc.IsObject() || !schema.IsObject()) return;
    const auto props = schema.FindMember("properties");
    // With additionalProperties present, whatever its value, the schema has spoken about other
    // keys, and no warning is given at this level.
    const bool known_only = props != schema.MemberEnd() && props->value.IsObject() &&
                            !schema.HasMember("additionalProperties");
    const auto more = schema.FindMember("additionalProperties");
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
        const std::string key(m->name.GetString(), m->name.GetStringLength());
        const std::string path = where + "/" + key;
        if (props != schema.MemberEnd() && props->value.IsObject()) {
            const auto known = props->value.FindMember(m->name);
            if (known != props->value.MemberEnd()) {
                unknown_keys(m->value, known->value, path, warnings);
                continue;
            }
        }
        // Keys outside `properties` are described by this subschema, so the walk goes on below
        // them.
        if (more != schema.MemberEnd() && more->value.IsObject()) {
            unknown_keys(m->value, more->value, path, warnings);
            continue;
        }
        if (!known_only) continue;
        std::string text = path + ": unknown key, not read by the plug-in";
        std::string best;
        std::size_t best_distance = 3;  // suggest only a near miss
        for (auto k = props->value.MemberBegin(); k != props->value.MemberEnd(); ++k) {
            const std::string name = k->name.GetString();
            const std::size_t d = edit_distance(key, name);
            // The strict comparison keeps the first of equally near names. Distances 0 to 2
            // qualify; 3 or more leaves `best` empty and the warning without a suggestion.
            if (d < best_distance) best_distance = d, best = name;
        }
        if (!best.empty()) text += " (did you mean " + best + "?)";
        warnings.push_back(text);
    }
}

std::string pointer_text(const rapidjson::Pointer& p) {
    rapidjson::StringBuffer buf;
    p.StringifyUriFragment(buf);
    std::string text = buf.GetString();  // "#/appSetting/b_mode"
    // Drops the leading '#', so "#/appSetting/b_mode" becomes "/appSetting/b_mode". The root is
    // "#" alone and would come out empty, hence the "/".
    text.erase(0, 1);
    return text.empty() ? "/" : text;
}

}  // namespace

int check_settings(const std::string& path, std::ostream& out, std::ostream& err) {
    // Read as --settings reads it: the same bounds, the same verdict, the same line.
    Json::Value settings;
    std::string error;
    switch (read_settings(path, settings, error)) {
    case SettingsRead::Unreadable: err << "ktx6-host: " << error << "\n"; return 1;
    case SettingsRead::Refused: err << "ktx6-host: " << error << "\n"; return 2;
    case SettingsRead::Ok: break;
    }

    rapidjson::Document schema_doc;
    schema_doc.Parse(settings_schema());
    rapidjson::SchemaDocument schema(schema_doc);

    // The validator works on rapidjson's tree: the document as jsoncpp took
    // it, written out and read back. Bounded as above, so its recursion is
    // shallow. An object's keys come back in jsoncpp's order, by name.
    Json::StreamWriterBuilder to_text;
    to_text["indentation"] = "";
    const std::string text = Json::writeString(to_text, settings);
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        err << "ktx6-host: " << path << ": cannot be checked: "
            << rapidjson::GetParseError_En(doc.GetParseError()) << "\n";
        return 2;
    }

    std::vector<std::string> warnings;
    // Starts with an empty path, so a top-level key is reported as "/key".
    unknown_keys(doc, schema_doc, "", warnings);
    for (const auto& w : warnings) err << path << ": warning: " << w << "\n";

    rapidjson::SchemaValidator validator(schema);
    if (!doc.Accept(validator)) {
        const std::string at = pointer_text(validator.GetInvalidDocumentPointer());
        const std::string rule = validator.GetInvalidSchemaKeyword();
        // Null when the pointer does not resolve in the schema; the error line then goes without
        // the rule's value.
        const Value* node = validator.GetInvalidSchemaPointer().Get(schema_doc);
        err << path << ": error: " << at << ": fails the schema's '" << rule << "'";
        if (node && node->IsObject()) {
            // Quotes what the rule demands: a failed "maximum" of 100 adds " (100)" to the line.
            const auto want = node->FindMember(rule.c_str());
            if (want != node->MemberEnd()) {
                rapidjson::StringBuffer buf;
                rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
                want->value.Accept(writer);
                err << " (" << buf.GetString() << ")";
            }
        }
        err << "\n";
        return 2;
    }
    out << path << ": ok" << (warnings.empty() ? "" : ", with warnings") << "\n";
    return 0;
}

}  // namespace ktx6host
