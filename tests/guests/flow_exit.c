/* Ends the flow guest through the import library's thunk (jmp [slot]) rather
 * than a direct import call: no dllimport on this declaration. */
__attribute__((noreturn)) void __attribute__((stdcall)) ExitProcess(unsigned code);

__attribute__((noreturn, noinline)) void flow_exit(unsigned code) { ExitProcess(code); }
