tf_bench(protocol DEPS tf_protocol)
