// Spin budget: the server's waits for a hand-off poll a little first while
// cores stand idle. The budget is shared with the router, whose relay waits
// poll the same way (spin_wait.h in common/).
#pragma once

#include "spin_wait.h"
