tf_bench(core DEPS tf_server PkgConfig::ENET)
