// The step machine: one read request outstanding at a time, each reply
// stored whole at its block's place, and the confirmations of writes.
#include <cstring>

#include "acquisition/poll_plan.h"
#include "device/ktx6.h"
#include "device/shared_int.h"

using ktx6::load_shared;
using ktx6::store_shared;

// Starts a round at the first block; process_payload then requests each later block when the one
// before it has arrived.
int KTX6::RefreshStatus() {
    QelSPDevice::RefreshStatus();
    store_shared(step_, ktx6::kFirstStep);
    const ktx6::PollBlock& first = ktx6::kPollPlan[0];
    modbus_read_registers(first.first, first.count);
    return 1;
}

// The current step decides what a reply means: a block of the round or the confirmation of a
// write. At any other step the reply is left unused.
int KTX6::process_payload(tab_type, unsigned) {
    const int step = load_shared(step_);
    if (step >= ktx6::kFirstStep && step <= ktx6::kLastStep) {
        const ktx6::PollBlock& block = ktx6::kPollPlan[step - ktx6::kFirstStep];
        // Each register fills two bytes, so a block of 10 registers covers 20 bytes from its
        // offset.
        std::memcpy(reinterpret_cast<unsigned char*>(&data_) + block.offset, reply_regs_.data(),
                    2 * static_cast<std::size_t>(block.count));
        if (step == ktx6::kLastStep) {
            RoundDone();
            return 0;
        }
        // The step moves on before the request goes out, so that the next reply is stored at the
        // next block's place.
        store_shared(step_, step + 1);
        const ktx6::PollBlock& next = ktx6::kPollPlan[step + 1 - ktx6::kFirstStep];
        modbus_read_registers(next.first, next.count);
        return 1;
    }
    if (step == kCodeWriteSingle) {
        const bool echoed = int{reply_regs_[0]} == load_shared(write_expect_);
        store_shared(write_result_, echoed ? 1 : 3);
        Reset();
        return 0;
    }
    if (step == kCodeWriteMultiple) {
        const bool confirmed =
            reply_regs_[0] == 16 && int{reply_regs_[1]} == load_shared(write_expect_);
        store_shared(write_result_, confirmed ? 1 : 3);
        Reset();
        return 0;
    }
    return 1;
}
