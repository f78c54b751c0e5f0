// Built with -D_GLIBCXX_USE_CXX11_ABI=0: one framework function that takes
// strings, as a framework built for libstdc++'s old string ABI exports it.
#include "qel/framework.h"

bool QelVDevice::CheckThresholdBool(int, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool,
                                    unsigned short) {
    return false;
}
