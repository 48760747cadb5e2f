tf_bench(base DEPS tf_base)
