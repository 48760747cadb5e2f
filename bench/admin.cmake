tf_bench(admin DEPS tf_server)
