// A small module for the dynamic loading tests.
extern "C" __attribute__((visibility("default"))) int zq_sys_answer() { return 42; }

// An export the module hides from GetProcAddress through the loader's hiding
// convention, and one it keeps visible.
extern "C" __attribute__((visibility("default"))) int zq_sys_hidden() { return 7; }
extern "C" __attribute__((visibility("default"))) int zq_module_hides_export(const char* name) {
  return name && __builtin_strcmp(name, "zq_sys_hidden") == 0;
}
