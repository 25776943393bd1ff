// The target that builds a set of precompiled headers (see quimbrel_use_pch).
