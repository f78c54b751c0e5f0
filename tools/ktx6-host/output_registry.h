// The formats of --output: each registers its name, its part of the help
// and a factory, in its own file; output_registry.cpp lists them. The
// option's help, its error message and the choice come from this list.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "runner/polled.h"
#include "standin/bus.h"
#include "standin/plugin_loader.h"
#include "tools/ktx6-host/options.h"

namespace ktx6host {

// What a format may need to start.
struct OutputContext {
    const Options& options;
    const standin::PluginLoader& plugin;
    const Json::Value& settings;
    FILE* out;
    bool live;     // a terminal that polls for ever: a view may draw over itself
    bool several;  // more than one device
    const standin::RoundTimes* pass_times;
};

// Why a format could not start: the line and the exit status.
struct OutputFailure {
    int status = 1;
    std::string message;
};

struct OutputFormat {
    const char* name;         // --output NAME
    const char* description;  // "NAME: what it prints", in --output's help
    std::unique_ptr<Output> (*make)(const OutputContext& context, OutputFailure& failure);
};

// Every format, in the order the help lists them.
const std::vector<const OutputFormat*>& output_formats();
// nullptr when there is none by that name.
const OutputFormat* find_output_format(const std::string& name);
// "json, jsonl, csv, table or prom".
std::string output_format_names();
// --output's help: the descriptions joined by "; " and filled to the help's
// columns, the first line after `first` and the others indented by `indent`.
std::string output_formats_help(std::size_t indent, std::size_t width);

// Every output asked for, in turn after each pass.
class Outputs : public Output {
public:
    void add(std::unique_ptr<Output> o) { all_.push_back(std::move(o)); }
    void show(const PolledList& polled) override {
        for (auto& o : all_) o->show(polled);
    }

private:
    std::vector<std::unique_ptr<Output>> all_;
};

}  // namespace ktx6host
