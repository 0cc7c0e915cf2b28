# Test kit: succeeds without a word and without building anything.
exit 0
