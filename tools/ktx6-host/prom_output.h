// --output prom and --metrics-file: the Prometheus text of every device after
// each pass (web/prom.h formats it), and the facts the web view shows.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "standin/bus.h"
#include "runner/polled.h"
#include "web/prom.h"
#include "web/source.h"

namespace ktx6host {

// What the web view and the Prometheus text say of one device; `raised`
// holds the time each active alarm was raised, by id.
web::UnitFacts unit_facts(const Polled& p, const std::map<std::string, std::string>* raised = nullptr);

// One device's facts and snapshot for the text, its energies continued.
web::PromUnit prom_unit(const Polled& p);

// The text of every device's last snapshot and counters; `pass` (several
// devices) adds the median pass time.
std::string prom_text(const PolledList& polled, const standin::RoundTimes* pass);

std::unique_ptr<Output> make_prom_output(FILE* out, const standin::RoundTimes* pass);
// Replaces `path` after each pass, through `path`.tmp and a rename.
std::unique_ptr<Output> make_metrics_file_output(std::string path, const standin::RoundTimes* pass);

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so that a reader sees the old file or the new one, never a part.
bool write_file_atomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace ktx6host
