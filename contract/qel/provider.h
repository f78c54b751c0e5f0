// Provider bases through which the framework creates a plug-in's devices.
// They are defined here, in the header, so each plug-in carries its own.
#pragma once

#include <memory>
#include <vector>

#include "qel/framework.h"

class QEL_API Provider {
public:
    Provider() {}
    virtual ~Provider() {}
};

class QEL_API QelSPDeviceProvider : public Provider {
public:
    QelSPDeviceProvider() {}
    ~QelSPDeviceProvider() override {}
    // A new device; the caller owns it and deletes it through its virtual destructor.
    virtual QelSPDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// The one symbol a plug-in exports.
extern "C" ProviderList get_providers();
using get_providers_fn = ProviderList (*)();
