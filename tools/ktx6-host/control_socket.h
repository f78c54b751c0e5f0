// The runner's control socket (--control-socket PATH): a Unix-domain socket
// on which `ktx6-host write` asks a running runner for a register write. It
// is made 0600, and a peer is served only when it runs as the runner's own
// user or as root (SO_PEERCRED), so the file's mode is not the only guard.
// One request line a connection: "write DATA_ID ADDR=V[,V...] [verify]";
// the answer is JSON lines as --write prints them ({"write":...},
// {"verify":...}), or {"error":"..."}.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runner/write_queue.h"

namespace ktx6host {

class ControlServer {
public:
    // Hands a write to the bus that polls its data id; false when none does.
    using Submit = std::function<bool(WriteJob)>;
    // Binds `path` and serves it on a thread of its own; nullptr and the
    // reason in `error` when it cannot. A socket left by a runner that is
    // gone is replaced; any other file at `path` is not touched.
    static std::unique_ptr<ControlServer> open(const std::string& path, Submit submit,
                                               std::string& error);
    virtual ~ControlServer() = default;

protected:
    ControlServer() = default;
};

// `ktx6-host write --socket PATH --data-id N [--verify] ADDR=V[,V...]`.
int write_main(int argc, char** argv);

}  // namespace ktx6host
