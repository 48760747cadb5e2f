tf_bench(terrain DEPS tf_server)
