tf_bench(combat DEPS tf_server)
