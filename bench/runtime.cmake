tf_bench(runtime DEPS tf_runtime)
