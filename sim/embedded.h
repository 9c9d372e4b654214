#pragma once
// The simulated drives the stand-in puts on its virtual bus by default.
namespace sim {
// Called by the stand-in once, when its virtual bus first comes up.
// Creates the drives named by CONTROLCAN_SIM_NODES (default "1"; "none" for
// none).
void startEmbeddedDrives();
}
