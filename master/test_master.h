#pragma once
// The master's node record with its dictionary `TestMaster`.
#include "canopen/node.h"

extern MasterNode TestMaster;
