#pragma once

#include <functional>

#include "heartbeat/HeartBeatBase.hpp"
#include "wmi/Wmi.hpp"

namespace System {

// The heartbeat with the platform part: the operating system's product name
// and the host name.
class HeartBeat : public Common::HeartBeatBase {
public:
    void detectSystem() override;
    void setOs(const std::string& os) override { os_ = os; }
    void setHostname(const std::string& hostname) override { hostname_ = hostname; }

    // How detectSystem reaches the management service; replaceable in tests.
    std::function<WMI::WmiConnection()> openConnection = [] { return WMI::openWmiConnection(); };
};

}  // namespace System
