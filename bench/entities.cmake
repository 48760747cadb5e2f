tf_bench(entities DEPS tf_entities tf_core tf_world)
