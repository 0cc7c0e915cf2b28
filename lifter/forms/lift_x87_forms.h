// The table of a form-test source written by talvo_lift --x87-test.
#pragma once

#include "lift_form_rows.h"

extern const X87Form kX87Forms[];
extern const int kX87FormCount;
