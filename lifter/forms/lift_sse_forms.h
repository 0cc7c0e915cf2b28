// The table of a form-test source written by talvo_lift --sse-test.
#pragma once

#include "lift_form_rows.h"

extern const SseForm kSseForms[];
extern const int kSseFormCount;
