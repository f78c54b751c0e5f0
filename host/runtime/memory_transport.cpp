/*
 * Answers each request straight from the register map, without framing or timing, so the only
 * outcomes are Ok and an illegal data address exception.
 */
#include "host/runtime/memory_transport.h"

namespace standin {

Outcome MemoryTransport::transact(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                                  int& exception_code) {
    if (keep_log) log.push_back(req);
    bool ok = false;
    switch (req.kind) {
    case ModbusRequest::Read:
        ok = map_.read(req.address, req.count, reply);
        break;
    case ModbusRequest::WriteSingle:
    case ModbusRequest::WriteMultiple:
        // The size check runs first, so a count beyond the supplied values never reaches the map.
        ok = static_cast<int>(req.values.size()) == req.count &&
             map_.write(req.address, req.values.data(), req.count);
        if (ok) {
            // The reply has the shape of a slave's echo, two words for either kind of write.
            const bool single = req.kind == ModbusRequest::WriteSingle;
            reply = {static_cast<std::uint16_t>(req.address),
                     single ? req.values[0] : static_cast<std::uint16_t>(req.count)};
        }
        break;
    }
    if (!ok) {
        exception_code = ktx6sim::kIllegalDataAddress;
        return Outcome::Exception;
    }
    return Outcome::Ok;
}

}  // namespace standin
