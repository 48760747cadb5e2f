tf_bench(player DEPS tf_server)
