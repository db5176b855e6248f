// Linked into vesk-server only in a ThreadSanitizer build: the first race
// found ends the process, so that a test driving the server fails on it
// instead of a report scrolling past. TSAN_OPTIONS still overrides this.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
