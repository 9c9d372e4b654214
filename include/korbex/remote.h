#ifndef KORBEX_REMOTE_H
#define KORBEX_REMOTE_H

#include "korbex/export.h"

#endif
