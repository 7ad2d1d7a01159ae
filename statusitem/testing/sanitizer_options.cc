// Sanitizer defaults for a process that embeds a Java virtual machine, read
// by the sanitizer runtimes at start-up, so that ctest and a direct run of
// statusitem_tests behave alike. Without a sanitizer nothing calls them.
//
// The JVM is not built with the sanitizers: its heap, GC and JIT threads
// synchronise in ways ThreadSanitizer cannot see, it keeps its start-up
// allocations until exit, and it uses SIGSEGV for its own purposes. Our code
// stays fully checked.

extern "C" {

const char* __asan_default_options() {
  // The JVM's frames have no frame pointers; the slow unwinder still
  // reaches libjvm.so so that the leak suppressions below apply.
  return "handle_segv=0:fast_unwind_on_malloc=0";
}

const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjava.so\nleak:libjli.so\n";
}

const char* __tsan_default_suppressions() {
  return "called_from_lib:libjvm.so\nrace:libjvm.so\n";
}

}  // extern "C"
