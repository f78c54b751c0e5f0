// Prints the device's poll plan, one block a line: first register, count.
// The bench scripts read the plan from here so that it cannot drift from the
// device's own table.
#include <cstdio>

#include "acquisition/poll_plan.h"

int main() {
    for (const auto& b : ktx6::kPollPlan) std::printf("%d %d\n", b.first, b.count);
    return 0;
}
