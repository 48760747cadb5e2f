tf_bench(session DEPS tf_server tf_protocol PkgConfig::ENET)
