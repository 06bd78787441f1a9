/*
 * Fills in the operating system name and the host name that the base class later serializes,
 * asking the management service for the first.
 */
#include "heartbeat/HeartBeat.hpp"

#include "config/ConfigurationDirectory.hpp"
#include "logging/LogStream.hpp"
#include "wmi/Providers.hpp"

namespace System {

using Common::Logging::SeverityLevels;

void HeartBeat::detectSystem() {
    try {
        WMI::WmiConnection connection = openConnection();
        if (connection.isAvailable()) {
            WMI::Providers::Win32_OperatingSystem os(connection);
            os.run();
            Common::Logging::log(SeverityLevels::Debug) << "Operating system version detected: " << os.caption();
            setOs(os.caption());
        }
    } catch (const WMI::WideRuntimeError& error) {
        // Through the narrow logger, so that the next heartbeat reports it.
        Common::Logging::log(SeverityLevels::Error) << "Operating system version detection failed: " << error.what();
    }
    // Also runs after a WideRuntimeError or an unavailable connection; os_ then keeps its earlier
    // value, at first "Unknown".
    setHostname(Common::hostName());
}

}  // namespace System
