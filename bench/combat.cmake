tf_bench(combat DEPS tf_combat tf_player tf_core tf_session)
