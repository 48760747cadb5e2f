tf_bench(session DEPS tf_session tf_core tf_protocol tf_player PkgConfig::ENET)
