// A small module for the dynamic loading tests.
extern "C" __attribute__((visibility("default"))) int zq_sys_answer() { return 42; }
