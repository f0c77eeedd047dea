// g_checkpoint_lock: see checkpoint_lock.h.
#include "storage/files/checkpoint_lock.h"

KyMutex g_checkpoint_lock;
