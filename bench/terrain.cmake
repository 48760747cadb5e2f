tf_bench(terrain DEPS tf_world)
