#include "driver/driver_state.h"

Brenlow::Brenlow()
    : comInfo(nullptr), hostCallback(nullptr), callbackUserValue(0), commFailed(false)
{
}
