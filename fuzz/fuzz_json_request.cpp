// Code 310 with any text, judged by the JSON reader itself: the request must
// reach the framework exactly when the reader accepts the text and its value
// nests at most KTX6::kMaxJsonDepth arrays and objects deep; otherwise the
// result is -1. The device runs on a thread with a 128 KB stack, as a
// framework's worker may: text that slips past the depth bound into the
// reader's recursion crashes there, and libFuzzer keeps it.
#include <pthread.h>
#include <semaphore.h>

#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "fuzz_common.h"

namespace {

using fuzz::Recorder;
using fuzz::Rig;

constexpr std::size_t kSmallStack = 128 * 1024;

// Arrays and objects on the deepest path of the value; a scalar is 0.
int depth_of(const Json::Value& root) {
    int deepest = 0;
    std::vector<std::pair<const Json::Value*, int>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [v, above] = todo.back();
        todo.pop_back();
        if (!v->isArray() && !v->isObject()) continue;
        if (above + 1 > deepest) deepest = above + 1;
        for (const Json::Value& child : *v) todo.push_back({&child, above + 1});
    }
    return deepest;
}

// What 310 must answer: the framework's result, or -1.
bool reader_accepts(const char* text, std::size_t size) {
    Json::Value root;
    Json::Reader reader;
    try {
        if (!reader.parse(text, text + size, root, true)) return false;
    } catch (const std::exception&) {
        return false;  // the reader's own nesting limit
    }
    return depth_of(root) <= KTX6::kMaxJsonDepth;
}

struct Call {
    Rig* rig;
    const char* text;
    int size;
    int result;
};

// One worker with a small stack for the whole process, handed each input's
// call in turn. A thread made per input cost most of the time: its start and
// end allocate and free out of step with the input, so that libFuzzer took
// every input for a possible leak and scanned the heap for it.
class SmallStackWorker {
public:
    SmallStackWorker() {
        FUZZ_CHECK(sem_init(&go_, 0, 0) == 0 && sem_init(&done_, 0, 0) == 0);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        FUZZ_CHECK(pthread_attr_setstacksize(&attr, kSmallStack) == 0);
        pthread_t thread;
        FUZZ_CHECK(pthread_create(&thread, &attr, loop, this) == 0);
        pthread_attr_destroy(&attr);
        pthread_detach(thread);  // it waits for the next call until the process ends
    }
    void run(Call& call) {
        call_ = &call;
        sem_post(&go_);
        while (sem_wait(&done_) != 0) {
        }
    }

private:
    static void* loop(void* arg) {
        auto* self = static_cast<SmallStackWorker*>(arg);
        for (;;) {
            while (sem_wait(&self->go_) != 0) {
            }
            Call& c = *self->call_;
            int written = 0;
            c.result = c.rig->dev().DeviceIoControl(KTX6::kCodeJsonRequest, c.text, c.size,
                                                    nullptr, 0, written);
            sem_post(&self->done_);
        }
        return nullptr;
    }
    sem_t go_, done_;
    Call* call_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    const char* text = reinterpret_cast<const char*>(bytes);
    const bool accepted = reader_accepts(text, size);

    static Rig rig;
    const fuzz::Fresh fresh(rig);
    static SmallStackWorker worker;
    Call call{&rig, text, static_cast<int>(size), 0};
    worker.run(call);

    FUZZ_CHECK(call.result == (accepted ? rig.rec.io_control_result : -1));
    FUZZ_CHECK(rig.rec.count(Recorder::IoControl) == (accepted ? 1u : 0u));
    FUZZ_CHECK(rig.step() == KTX6::kCodeJsonRequest);
    FUZZ_CHECK(rig.dev().write_result() == -1);
    return 0;
}
