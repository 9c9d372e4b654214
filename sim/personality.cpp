// Named drive personalities: the option sets tests and korbex-drive-sim pick
// by name.
#include <stdexcept>
#include "sim/drive.h"

namespace sim {

std::vector<std::string> personalityNames() { return {"default", "strict"}; }

Options personality(const std::string& name) {
    Options o;
    if (name == "default") return o;
    if (name == "strict") {
        o.strictReset = true;
        o.bootUpDelayMs = 30;
        o.switchOnFromDisabled = false;
        o.interpolateWithoutSync = false;
        o.followingErrorFault = true;
        o.stopOptionCodes = true;
        o.abortConnectionOption = 1;
        o.limitFaults = true;
        return o;
    }
    throw std::invalid_argument("unknown drive personality \"" + name + "\"");
}

}  // namespace sim
