// The retry policy lives beside the REST client, so that every layer that asks the farm (the client's own log
// upload included) shares it; the queues and the workers include it from here too.
#pragma once

#include "rest/RetryPolicy.h"
