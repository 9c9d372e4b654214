#ifndef KORBEX_MOTION_H
#define KORBEX_MOTION_H

#include "korbex/export.h"

#endif
