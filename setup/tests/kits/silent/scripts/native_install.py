# Test kit: succeeds without a word and without installing anything.
