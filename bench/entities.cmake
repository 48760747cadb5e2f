tf_bench(entities DEPS tf_server)
