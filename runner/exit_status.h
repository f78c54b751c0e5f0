// Exit statuses of a run, as the runner's usage text lists them.
#pragma once

namespace ktx6host {

enum Exit { kOk = 0, kFailure = 1, kUsage = 2, kNotConfirmed = 3, kNoRound = 4, kRecordsLost = 5 };

}  // namespace ktx6host
