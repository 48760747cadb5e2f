tf_bench(server DEPS tf_core tf_asio)
