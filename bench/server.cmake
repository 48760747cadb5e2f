tf_bench(server DEPS tf_server tf_asio)
