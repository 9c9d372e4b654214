#pragma once
// The simulated drives the stand-in puts on its virtual bus by default.
namespace sim {
// Creates the drives named by CONTROLCAN_SIM_NODES (default "1"; "none" for
// none) that do not exist yet. Registered with the stand-in, which calls it
// when the adapter first joins its bus (controlcan/standin.h).
void startEmbeddedDrives();
}
