// Further helpers of the generated integer, control and string code, beside
// those of runtime/lifted.h (which includes this file at its end).
#pragma once
