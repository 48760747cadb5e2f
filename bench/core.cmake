tf_bench(core DEPS tf_core)
