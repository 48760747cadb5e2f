tf_bench(bots_legacy DEPS tf_bots_legacy)
