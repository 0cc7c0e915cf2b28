#!/usr/bin/env bash
# helpers_inline_check.sh NM MODULE...
# Each lifted game module must hold no out-of-line copy of the header's flag,
# memory and integer helpers. One left out of line receives the address of
# the flags or of register locals, which then stay in memory through the
# whole function and every flag of every instruction is computed and stored.
set -euo pipefail
nm=$1
shift
bad=0
for module in "$@"; do
  symbols=$("$nm" -C --defined-only "$module")
  if ! grep -q 'talvo::gen::f_' <<<"$symbols"; then
    echo "$module: no generated functions (not a lifted module?)"; bad=1; continue
  fi
  left=$(grep -E 'talvo::lift::|talvo::(Pack|Unpack)EFlags' <<<"$symbols" || true)
  if [ -n "$left" ]; then
    echo "$module: header helpers left out of line:"; echo "$left"; bad=1
  fi
done
exit $bad
