// A higher layer using a lower one is fine.
#include "low/Low.h"
