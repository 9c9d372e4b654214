#ifndef KORBEX_SDO_H
#define KORBEX_SDO_H

#include "korbex/export.h"

#endif
