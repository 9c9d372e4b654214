#include "sim/embedded.h"

namespace sim {
void startEmbeddedDrives() {}
}
