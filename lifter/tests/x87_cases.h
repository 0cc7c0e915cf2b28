// x87 sequences that the execution test runs natively and lifted: straight
// ones and branching ones (loops, early exits, labels reached two ways).
// Integer instructions among them must mean the same in 64-bit mode (32-bit
// register operations only).
// Memory operands are all [ebx+disp8], so the same bytes run unchanged on
// this 64-bit host with rbx pointing at the data. Data layout (offsets from
// ebx): f32 at 0 and 4, f64 at 8 and 16, m80 at 24, i16 at 40, i32 at 44,
// i64 at 48, control word at 56; results: f32 at 64, f64 at 72, m80 at 80,
// i16 at 96, i32 at 100, i64 at 104, status word at 112, control word at 114.
#pragma once

struct X87CaseBytes {
  const char* name;
  const char* hex;
};

inline constexpr X87CaseBytes kX87CaseBytes[] = {
    {"f32_add_store", "d9 43 00  d8 43 04  d9 5b 40"},
    {"f64_mul_store", "dd 43 08  dc 4b 10  dd 5b 48"},
    {"f64_divp_store", "dd 43 08  dd 43 10  de f9  dd 5b 48"},
    {"sqrt_store_all_widths", "dd 43 08  d9 fa  dd 53 48  d9 53 40  db 7b 50"},
    {"int_loads_subrp_fistp", "db 43 2c  df 43 28  de e1  db 5b 64"},
    {"i64_square_fistp", "df 6b 30  d8 c8  df 7b 68"},
    {"entry_stack_arith_compare", "d8 c1  d9 ca  dc ea  d8 d1  df e0"},
    {"compare_mem_constants", "dd 43 08  dc 5b 10  df e0  d9 e8  d9 eb  de c1  dd 5b 48"},
    {"m80_sign_test", "db 6b 18  d9 e0  d9 e1  d9 e4  dd 7b 70  dd 5b 48"},
    {"fucompp_status", "da e9  df e0"},
    {"register_moves", "d9 c1  d8 ca  dd d9  d8 73 00  dd d3"},
    {"int_operands", "de 43 28  da 4b 2c  de 7b 28  df 53 60"},
    {"compares_status", "d8 53 00  df e0  d8 d9  dd 7b 70"},
    {"rndint_splits_run", "dd 43 08  d9 fc  dc 4b 10  dd 5b 48"},
    {"constants_divr", "d9 ee  d9 e8  de f1  dd 5b 48  d9 ea  db 7b 50"},
    {"xch_nop_wait", "d9 c8  d9 d0  9b  d9 c9  dd 5b 48"},
    {"fcomi_fcmov", "db f1  da c2  db d1  dd 5b 48"},
    // fcmov with its condition set false, then true, by clc and stc: ST(6)
    // and ST(7) are empty unless the stack is nearly full, ST(0) when it is
    // empty. An empty one faults whatever the condition.
    {"fcmov_false_empty_source", "f8  da c6  f9  db c7  db d7"},
    {"fcmov_true_empty_source", "f9  da c6  f8  db c7  db d7"},
    // The condition from the starting flags; the run before ends at the fcmov.
    {"fcmov_after_run", "dd 43 08  d8 c1  da c7  dd 5b 48"},
    {"control_word", "d9 7b 72  d9 6b 38  dd 43 08  dc 73 10  dd 5b 48  d9 6b 72"},
    {"sub_div_reversed", "dd 43 08  dc 63 10  dc 7b 10  d8 e9  dc f9  dd 5b 48"},
    {"pushes_and_pops", "d9 ee  d9 e8  dd 43 08  d9 43 00  de c9  de c1  de e9  dd 5b 48"},
    {"fist_all_widths", "dd 43 08  df 53 60  db 53 64  df 7b 68"},
    {"two_runs_round_refused", "d9 e8  dd 43 08  de c9  d9 fc  d9 c0  de c9  d9 5b 40"},
    {"xtract_scale", "dd 43 08  d9 f4  dd 5b 48  d9 fd  db 7b 50"},
    {"pop_idiom", "dd d8  dd 43 08  dd d8  d9 e8  dd 5b 48"},
    // Integer code inside a run: when the double path gives up at the fadd,
    // the 80-bit path resumes there and does not repeat the add before it.
    {"integer_code_inside_run", "d9 43 00  8b 43 2c  01 c0  d8 43 04  89 43 64  d9 5b 40"},
    // Branching sequences (jump displacements count from the next
    // instruction). A loop of three rounds counted in eax, its label reached
    // with the same stack from before the loop and from its end.
    {"loop_counter", "b8 03 00 00 00  d9 ee  dc 43 08  d8 4b 00  ff c8  75 f6  dd 5b 48"},
    // A loop that pushes and pops in its body, its square root bailing out
    // of the double path on negative operands.
    {"loop_push_pop_sqrt",
     "d9 ee  b8 04 00 00 00  dd 43 08  d8 c8  de c1  dd 43 10  d9 fa  de e9  ff c8  75 ee  "
     "dd 5b 48"},
    // A forward jump over a multiply on C0 of a compare, read from memory.
    {"skip_on_compare", "dd 43 08  dc 53 10  dd 7b 70  f6 43 71 01  75 03  dc 4b 10  dd 5b 48"},
    // A loop left early when the product falls below the operand (C0).
    {"loop_early_exit",
     "b8 05 00 00 00  d9 e8  dc 4b 08  dc 53 10  dd 7b 70  f6 43 71 01  74 04  ff c8  75 ed  "
     "dd 5b 48"},
    // Labels reached with two different stacks: one more register on the
    // jump's path than on the fall-through's, and a loop that pushes.
    {"label_two_stacks_forward",
     "dd 43 08  a9 01 00 00 00  74 03  dd 43 10  dd 5b 48  d9 e8  de c1  db 7b 50"},
    {"label_two_stacks_loop", "b8 03 00 00 00  d9 e8  ff c8  75 fa  de c1  de c1  dd 5b 48"},
    // A push and pop skipped by a forward jump: the register it fills keeps
    // its old bits (an empty register, as FNSAVE shows) on the jump's path.
    {"skip_push_pop", "dd 43 08  a9 01 00 00 00  74 06  dd 43 10  dd 5b 48  d9 5b 40"},
    // Eight pushes: every register, when the stack starts empty.
    {"eight_pushes",
     "dd 43 08  d9 e8  d9 e8  d9 e8  d9 e8  d9 e8  d9 e8  d9 ee  de c1  de c1  de c1  de c1  de c1  "
     "de c1  de c1  dd 5b 48"},
    // A loop entered at its test, run once or twice (eax & 1, plus one): its
    // body's push and pop never happen when it runs once.
    {"loop_entered_at_test",
     "d9 ee  83 e0 01  ff c0  eb 07  dd 43 08  d8 c8  de c1  ff c8  75 f5  dd 5b 48"},
    // Values held as exact doubles and leaving them: products needing all
    // 64 bits (or more) stored whole as m80, then a product that fits.
    {"slot_products_all_64_bits", "dd 43 08  dc 4b 10  dc 4b 10  db 7b 50  dd 43 08  dc 4b 10  dd 5b 48"},
    // Differences of equal values: zero, negative when rounding down.
    {"slot_zero_differences", "dd 43 08  dc 63 08  dd 5b 48  d9 43 00  d9 c0  de e9  d9 5b 40"},
    // Integer operands: exact while the precision holds the result.
    {"slot_integer_arith", "db 43 2c  da 43 2c  da 4b 2c  de 4b 28  de 73 28  db 53 64  dd 5b 48"},
    // A loaded m80 (rarely a double) combined with doubles.
    {"slot_m80_with_doubles", "db 6b 18  dd 43 08  de c1  dd 43 10  d8 c9  de c1  db 7b 50"},
    // Squares of integers and their roots, exact or not by the precision.
    {"slot_square_roots", "df 6b 30  d8 c8  d9 fa  dd 53 48  d9 fa  db 7b 50"},
    // Compares and a test of an inexact quotient, the status read between.
    {"slot_compare_inexact", "dd 43 08  dc 73 10  dc 53 08  d9 e4  df e0  dc 4b 10  dd 5b 48"},
    // Past the double's range and back: x*x*x/x/x.
    {"slot_out_of_range_and_back", "dd 43 08  dc 4b 08  dc 4b 08  dc 73 08  dc 73 08  dd 5b 48"},
    // Sign changes and exchanges of slots held either way.
    {"slot_sign_moves", "dd 43 08  dc 73 10  d9 e0  db 6b 18  d9 e1  d9 c9  de c1  dd 5b 48"},
    // A loop whose value stays exact for some rounds and then not.
    {"slot_loop_growing", "b8 04 00 00 00  d9 e8  dc 4b 08  dc 43 10  ff c8  75 f6  db 7b 50"},
    // C1 of a product read only on the way of a forward jump (FCHS clears
    // it on the other), and at a loop's head from the round before.
    {"c1_read_past_jump", "dd 43 08  dc 4b 10  a9 01 00 00 00  74 02  d9 e0  dd 7b 70  dd 5b 48"},
    {"c1_read_at_loop_head", "b8 03 00 00 00  dd 43 08  dd 7b 70  dc 4b 10  ff c8  75 f6  dd 5b 48"},
    // Registers held as doubles from one run to the next: fnclex ends a run
    // and leaves the registers as they are, so each run after it takes the
    // previous one's exact slots as doubles (and its others as 80 bits).
    {"doubles_held_across_runs",
     "dd 43 08  dc 4b 10  db e2  d9 c0  d8 c8  de c1  db e2  dd 53 48  d9 e8  de c1  dd 5b 48"},
    // A popped slot left as a double: fdecstp makes it ST(0) again, still
    // empty, and the image shows its bits.
    {"popped_double_seen_by_fsave", "dd 43 08  dc 43 10  dd 5b 48  db e2  d9 f6"},
    // An MMX read of the registers a run left as doubles: movd eax, mm0
    // reads the low half of physical register 0's significand, and every
    // register is valid after it.
    {"mmx_reads_held_doubles", "dd 43 08  dc 43 10  d9 e8  0f 7e c0"},
};

// The benchmark kernel: a 32-term dot product of doubles (a at 0..56, b at
// 64..120, each read four times), the sum stored at 124.
inline constexpr X87CaseBytes kX87BenchBytes[] = {
    {"dot32", "d9 ee  dd 43 00  dc 4b 40  de c1  dd 43 08  dc 4b 48  de c1  dd 43 10  dc 4b 50  de c1  dd 43 18  dc 4b 58  de c1  dd 43 20  dc 4b 60  de c1  dd 43 28  dc 4b 68  de c1  dd 43 30  dc 4b 70  de c1  dd 43 38  dc 4b 78  de c1  dd 43 00  dc 4b 40  de c1  dd 43 08  dc 4b 48  de c1  dd 43 10  dc 4b 50  de c1  dd 43 18  dc 4b 58  de c1  dd 43 20  dc 4b 60  de c1  dd 43 28  dc 4b 68  de c1  dd 43 30  dc 4b 70  de c1  dd 43 38  dc 4b 78  de c1  dd 43 00  dc 4b 40  de c1  dd 43 08  dc 4b 48  de c1  dd 43 10  dc 4b 50  de c1  dd 43 18  dc 4b 58  de c1  dd 43 20  dc 4b 60  de c1  dd 43 28  dc 4b 68  de c1  dd 43 30  dc 4b 70  de c1  dd 43 38  dc 4b 78  de c1  dd 43 00  dc 4b 40  de c1  dd 43 08  dc 4b 48  de c1  dd 43 10  dc 4b 50  de c1  dd 43 18  dc 4b 58  de c1  dd 43 20  dc 4b 60  de c1  dd 43 28  dc 4b 68  de c1  dd 43 30  dc 4b 70  de c1  dd 43 38  dc 4b 78  de c1  dd 5b 7c"},
};
