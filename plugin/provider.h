/*
 * Declares the factory that makes KTX6 devices through the framework's interface.
 */
#pragma once

#include "qel/provider.h"

class KTX6Provider : public QelSPDeviceProvider {
public:
    ~KTX6Provider() override {}
    QelSPDevice* create() const override;
};
