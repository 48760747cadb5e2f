tf_bench(bots_skills DEPS tf_bots_skills)
