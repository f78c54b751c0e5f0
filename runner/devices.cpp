/*
 * Builds one bus's polled devices and loads their newest stored records ahead of polling.
 * make_devices appends to the list that replay_history then walks, pairing records with devices by
 * the data ids given here. The second which replay_history reports is what wait_past waits out, so
 * the three run in that order.
 */
#include "runner/devices.h"

#include <chrono>
#include <thread>

#include "acquisition/record.h"
#include "runner/exit_status.h"

namespace ktx6host {

bool make_devices(const BusDevices& bus, const standin::PluginLoader& plugin, PolledList& polled,
                  std::string& error, int& status) {
    // Every failure but refused settings keeps this status. It is also left set on success, so the
    // return value has to be checked first.
    status = kFailure;
    for (std::size_t k = 0; k < bus.units.size(); ++k) {
        auto p = std::make_unique<Polled>();
        p->bus.unit = bus.units[k];
        // Ids follow the position in the list, not the unit number: with data_id 10 and units 3
        // and 7, unit 7 gets 11.
        p->bus.data_id = bus.data_id + static_cast<std::uint32_t>(k);
        p->device = plugin.create_device(error);
        if (!p->device) return false;
        // SPModbus's type identity lives in the framework library, so the cast
        // works across the plug-in's boundary although the plug-in hides its own.
        p->bus.device = dynamic_cast<SPModbus*>(p->device.get());
        if (!p->bus.device) {
            error = "the plug-in's device is not a Modbus device";
            return false;
        }
        p->events.data_id = p->bus.data_id;
        p->events.alarms = bus.alarms;
        p->events.alarms.unit = p->bus.unit;
        p->events.history = bus.history;
        // The events are attached before Init, so they are in place while it runs. The pointer
        // stays good after the move into the list, because only the unique_ptr moves, not the
        // Polled.
        standin::attach(*p->device, &p->events);
        try {
            p->device->Init(std::weak_ptr<QelController>(), p->bus.data_id, bus.settings);
        } catch (const std::exception& e) {
            error = std::string("the device refused its settings: ") + e.what();
            status = kUsage;
            return false;
        }
        polled.push_back(std::move(p));
    }
    return true;
}

bool replay_history(HistoryStore& history, PolledList& polled, bool fetch, std::time_t& second,
                    bool& shown, const std::function<void(const std::string&)>& say,
                    std::string& error) {
    second = 0;
    shown = false;
    std::string notice;
    for (auto& p : polled) {
        p->bus.fresh = false;
        auto cached = cached_record(history, p->bus.data_id, ktx6::kRecordSize, notice, error);
        if (!error.empty()) return false;
        if (!notice.empty()) say(notice);
        if (!cached) continue;
        // Saving is off only around the load, and is turned on again before the result is tested,
        // so a refused record leaves it on too.
        p->events.saving = false;
        p->events.round = 0;
        const int loaded = p->device->LoadFromCache(cached->record.data(),
                                                    static_cast<int>(cached->record.size()));
        p->events.saving = true;
        if (loaded != 1) {
            say("history: the plug-in refused the newest record of data id " +
                std::to_string(p->bus.data_id));
            continue;
        }
        // Taken after the load, so it is never earlier than the load itself; with several devices
        // the last one loaded decides.
        second = std::time(nullptr);
        p->snapshot_time = cached->saved_at;
        p->events.end_round();
        p->bus.fresh = fetch && p->bus.take_snapshot(*p->device);
        shown = shown || p->bus.fresh;
    }
    return true;
}

void wait_past(std::time_t second, const StopToken& stop) {
    // A load in second 100 holds the caller until the clock reads 101; zero returns at once, and a
    // stop ends the wait early.
    while (second != 0 && !stop.stop_requested() && std::time(nullptr) <= second)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace ktx6host
