#ifndef KORBEX_NMT_H
#define KORBEX_NMT_H

#include "korbex/export.h"

#endif
