// A lower layer reaching up: the layer check must refuse this.
#include "high/High.h"
