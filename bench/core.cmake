tf_bench(core DEPS tf_core tf_session PkgConfig::ENET)
