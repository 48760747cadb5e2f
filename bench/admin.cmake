tf_bench(admin DEPS tf_admin tf_core)
