// The target that builds the tests' precompiled headers (see quimbrel_test_pch).
