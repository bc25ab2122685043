// GCC's trace-cmp also reports floating-point comparisons, which the
// libFuzzer runtime has no hooks for; they carry no useful signal for byte
// inputs, so they are ignored. Compiled without coverage instrumentation.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
