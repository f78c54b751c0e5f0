// An instrument on an ideal wire: answers each request from a register map,
// for tests that drive the plug-in through ktx6-host's library without a link.
#pragma once

#include <cstdint>
#include <vector>

#include "standin/transport.h"
#include "sim/register_map.h"

namespace standin {

class MemoryTransport : public Transport {
public:
    explicit MemoryTransport(ktx6sim::RegisterMap& map) : map_(map) {}
    Outcome transact(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                     int& exception_code) override;

    std::vector<ModbusRequest> log;  // every request carried, when `keep_log`
    bool keep_log = false;

private:
    ktx6sim::RegisterMap& map_;
};

}  // namespace standin
