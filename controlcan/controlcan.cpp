// Placeholder until the stand-in lands.
#include "controlcan/standin.h"
