/* The public header and the extension header compile as plain C. */
#include "korbex.h"
#include "korbex/ext.h"
int main(void) { return 0; }
