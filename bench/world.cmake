tf_bench(world DEPS tf_server)
