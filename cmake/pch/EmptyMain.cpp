// Holds the precompiled headers of executables; does nothing.
int main() { return 0; }
