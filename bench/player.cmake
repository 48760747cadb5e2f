tf_bench(player DEPS tf_player tf_core tf_session tf_combat)
