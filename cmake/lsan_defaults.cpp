// Linked into the test programs of a sanitizer build: LeakSanitizer reads
// the repository's suppression file (ONNX Runtime's own allocations only)
// unless LSAN_OPTIONS says otherwise.
extern "C" const char* __lsan_default_options() { return "suppressions=" ZELTO_LSAN_SUPPRESSIONS ":print_suppressions=0"; }
