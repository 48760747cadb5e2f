tf_bench(replication DEPS tf_server tf_protocol PkgConfig::ENET)
