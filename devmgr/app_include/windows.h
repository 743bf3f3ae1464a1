// Lets application code written for the handheld include the system header it expects.
#pragma once

#include "devmgr/comm_api.h"
