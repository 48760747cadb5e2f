tf_bench(replication DEPS tf_session tf_core tf_protocol tf_player PkgConfig::ENET)
