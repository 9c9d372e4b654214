/* The public header compiles as plain C. */
#include "korbex.h"
int main(void) { return 0; }
