#ifndef KORBEX_EXPORT_H
#define KORBEX_EXPORT_H

#include <stdint.h>

#ifdef __cplusplus
#define KORBEX_EXTERN_C extern "C"
#else
#define KORBEX_EXTERN_C
#endif

/* Every documented function of the library is declared with KORBEX_API;
   everything else stays hidden. */
#define KORBEX_API KORBEX_EXTERN_C __attribute__((visibility("default")))

#endif
