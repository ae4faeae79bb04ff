// Linked into every executable of the sanitized build, so that a test, a child it starts or a
// fuzz target run by hand all stop at the first report and know the committed suppressions.
// Variables such as ASAN_OPTIONS still override these.

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=0:detect_leaks=1";
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

extern "C" const char* __lsan_default_options() {
  return "suppressions=" VELKORA_SANITIZER_SUPPRESSIONS ":print_suppressions=0";
}
