// Linked into the programs of a sanitizer build (-DZELTO_SANITIZE=ON): the
// test programs and the programs they start. The sanitizers' environment
// variables (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) still override each
// option named here.

// Undefined behaviour ends the process with its stack, so that a report
// fails the test that caused it instead of scrolling past in its output.
// cmake/ubsan.supp names the one check that misreads a third-party library.
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:suppressions=" ZELTO_UBSAN_SUPPRESSIONS;
}

// LeakSanitizer reads the repository's suppression file, which names
// third-party libraries only.
extern "C" const char* __lsan_default_options() { return "suppressions=" ZELTO_LSAN_SUPPRESSIONS ":print_suppressions=0"; }
