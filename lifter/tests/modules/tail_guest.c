/* Guest code whose calls are sibling calls: gcc -O2 writes them as jumps to
   the other function's entry, which the lifter turns into tail calls. A
   million of them in a row must not grow the host stack. */
__attribute__((noipa)) __declspec(dllexport) int pong(int n, int acc);

__attribute__((noipa)) __declspec(dllexport) int ping(int n, int acc) {
  return n == 0 ? acc : pong(n - 1, acc + 3);
}

__attribute__((noipa)) __declspec(dllexport) int pong(int n, int acc) {
  return n == 0 ? acc : ping(n - 1, acc ^ n);
}

int __stdcall DllMainCRTStartup(void* module, unsigned reason, void* reserved) { return 1; }
