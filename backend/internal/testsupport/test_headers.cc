// Compiled only to make the test programs' precompiled header (see the
// top-level CMakeLists.txt); it has nothing of its own.
