// Linked into every program of the sanitizer tree. Undefined behaviour traps
// there (SIGILL): ASan's handler then prints the trap's stack with file and
// line instead of the bare signal. Weak: a program with options of its own
// (the test programs, the plug-in helper) keeps them.
extern "C" __attribute__((weak, visibility("default"), used)) const char* __asan_default_options()
{
    return "handle_sigill=1";
}
