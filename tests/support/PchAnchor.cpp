// The source file that the tests' precompiled headers are built with.
