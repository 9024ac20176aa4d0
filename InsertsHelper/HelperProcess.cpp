// What every plug-in helper process shares.

#if defined(__SANITIZE_ADDRESS__)
// A plug-in that crashes must end the helper with its own signal at once, not
// with a sanitizer report; and the plug-ins' own leaks are not ours.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_abort=0:detect_leaks=0"; }
#endif
