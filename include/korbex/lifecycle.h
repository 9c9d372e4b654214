#ifndef KORBEX_LIFECYCLE_H
#define KORBEX_LIFECYCLE_H

#include "korbex/export.h"

#endif
