// The table of a form-test source written by talvo_lift --int-test.
#pragma once

#include "lift_form_rows.h"

extern const IntForm kIntForms[];
extern const int kIntFormCount;
