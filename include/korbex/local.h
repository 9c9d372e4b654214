#ifndef KORBEX_LOCAL_H
#define KORBEX_LOCAL_H

#include "korbex/export.h"

#endif
