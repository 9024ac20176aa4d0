// Holds the precompiled headers; compiles to nothing.
